// minisign verification against signatures made by the minisign tool with throw-away keys.
#include "launcher_updater/minisign.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "test_util.hpp"
#include "updater_fixtures.hpp"

namespace launcher::updater {
namespace {

using testing::MinisignKey;

// Gives a view of the string's bytes without copying them, so the string must outlive the span. A
// temporary such as `data + "x"` is fine as an argument, because it lives until the end of the
// full expression.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Two independent key pairs, so that a signature by one can be checked against the other. Signing
// also leaves the signature file `data.minisig` in the key's folder, which some tests read back
// and edit.
class Minisign : public ::testing::Test {
 protected:
  wrenpatch::testing::TempDir dir;
  MinisignKey key{dir / "key"};
  MinisignKey other{dir / "other"};
  const std::string data = "MZ installer bytes\n" + std::string(5000, '\x90');
};

TEST_F(Minisign, AcceptsBothModesAndRefusesTheWrongKeyOrData) {
  // Minisign has two modes: prehashed signs a BLAKE2b hash of the file, legacy signs the file's
  // bytes themselves. Both must give the same verdicts.
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    std::string sig = key.sign(data, prehashed);
    auto decoded = decode_signature(sig);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->prehashed, prehashed);

    EXPECT_TRUE(verify_update(bytes(data), sig, key.pubkey(), "1.0.1"));

    // The signature carries the identifier of its key, so a wrong key is reported by naming both
    // identifiers rather than as a mismatch of the file.
    auto wrong_key = verify_update(bytes(data), sig, other.pubkey(), "1.0.1");
    ASSERT_FALSE(wrong_key);
    auto ours = decode_public_key(key.pubkey());
    auto theirs = decode_public_key(other.pubkey());
    EXPECT_EQ(wrong_key.error().to_string(),
              "the signature was made with key " + key_id_text(ours->key_id) +
                  ", not with the public key " + key_id_text(theirs->key_id));

    std::string tampered = data;
    // Flips a single bit, turning one 0x90 of the padding into 0x91; the length stays the same.
    // The check with `data + "x"` covers the opposite case, where all the signed bytes are intact
    // but one follows them.
    tampered[100] ^= 1;
    EXPECT_EQ(verify_update(bytes(tampered), sig, key.pubkey(), "1.0.1").error().to_string(),
              "the signature does not match the downloaded file");
    EXPECT_FALSE(verify_update(bytes(data + "x"), sig, key.pubkey(), "1.0.1"));
  }
}

TEST_F(Minisign, KeyIdentifierIsTheOneMinisignPrints) {
  std::string file = testing::slurp(dir / "key" / "k.pub");
  // The tool writes the identifier into the comment line of the public key file, which gives an
  // independent value to compare with.
  auto key_id = key_id_text(decode_public_key(key.pubkey())->key_id);
  EXPECT_NE(file.find("minisign public key " + key_id), std::string::npos) << file;
  // 152 characters of Base64 for the usual 113 bytes (16 digits) or 112 (15 digits); an
  // identifier the tool prints with 14 digits or fewer (one key in 256) makes the file shorter.
  if (key_id.size() >= 15) {
    EXPECT_EQ(key.pubkey().size(), 152u);
  }

  // Generated keys only rarely start with a zero digit, so pin the printing rule.
  EXPECT_EQ(key_id_text({0x08, 0xA4, 0x44, 0x97, 0xF3, 0x84, 0xE0, 0x06}), "6E084F39744A408");
  // The bytes are read as a little-endian number and printed in upper-case hexadecimal without
  // leading zeros. Here the last byte, the highest, is 00, so the text starts at E0 and has 14
  // digits; with 06 in its place it has 15. Zero still prints one digit, and zeros inside the
  // number are kept.
  EXPECT_EQ(key_id_text({0x08, 0xA4, 0x44, 0x97, 0xF3, 0x84, 0xE0, 0x00}), "E084F39744A408");
  EXPECT_EQ(key_id_text({0, 0, 0, 0, 0, 0, 0, 0}), "0");
  EXPECT_EQ(key_id_text({0x01, 0, 0, 0, 0, 0, 0, 0xF0}), "F000000000000001");
}

TEST_F(Minisign, AcceptsAKeyWhoseIdentifierPrintsShort) {
  // The public-key file is 113 bytes with 16 digits, one byte less for each digit fewer: 148
  // characters of Base64 for 12 to 14 digits, 144 for 11.
  const std::tuple<std::uint64_t, std::size_t, std::size_t> cases[] = {
      {0x00F1E2D3C4B5A697, 14, 148},
      {0x000ABCDEF0123456, 13, 148},
      {0x0000ABCDEF012345, 12, 148},
      {0x00000123456789AB, 11, 144},
  };
  // Base64 turns every 3 bytes, or a last part of them, into 4 characters. With 14 digits the file
  // has 111 bytes, so 37 groups and 148 characters; with 12 it has 109 bytes, still 37 groups;
  // with 11 it has 108 bytes, so 36 groups and 144 characters. The decoder therefore can't insist
  // on one fixed length.
  for (auto [id, digits, length] : cases) {
    MinisignKey short_id(dir / ("short-" + std::to_string(digits)), id);
    std::string pubkey = short_id.pubkey();
    SCOPED_TRACE(pubkey);
    EXPECT_EQ(pubkey.size(), length);
    auto decoded = decode_public_key(pubkey);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(key_id_text(decoded->key_id).size(), digits);
    for (bool prehashed : {true, false}) {
      std::string sig = short_id.sign(data, prehashed, "timestamp:1\tversion:1.0.1");
      auto verdict = verify_update(bytes(data), sig, pubkey, "1.0.1");
      EXPECT_TRUE(verdict) << verdict.error().to_string();
    }
    // A short identifier must not weaken the comparison of keys: the fixture's key still refuses
    // this signature.
    EXPECT_FALSE(verify_update(bytes(data), short_id.sign(data), key.pubkey(), "1.0.1"));
  }
}

TEST_F(Minisign, RefusesATamperedTrustedComment) {
  std::string sig = key.sign(data, true, "timestamp:1\tfile:launcher");
  // Shows that the signature is good before the edit, so the later refusal is due to the edit
  // alone.
  ASSERT_TRUE(verify_update(bytes(data), sig, key.pubkey(), "1.0.1"));
  // Edit the trusted comment in the signature file's text and re-encode it.
  std::string text = testing::slurp(dir / "key" / "data.minisig");
  auto at = text.find("file:launcher");
  ASSERT_NE(at, std::string::npos);
  // Changes one letter and keeps the length. The signature over the data is untouched and still
  // matches; only the global signature, which also covers the trusted comment, can reveal the
  // change.
  text.replace(at, 13, "file:launches");
  auto verdict = verify_update(bytes(data), testing::base64(text), key.pubkey(), "1.0.1");
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().to_string(),
            "the signature's trusted comment does not match its global signature");
}

TEST_F(Minisign, SignedVersionRule) {
  struct Case {
    std::string comment;
    const char* announced;
    bool accepted;
  };
  const Case cases[] = {
      {"timestamp:1\tfile:x", "1.0.3", true},  // no version field
      {"timestamp:1\tversion:1.0.3", "1.0.3", true},
      {"version:v1.0.3\ttimestamp:1", "1.0.3", true},   // leading v on the signed side
      {"timestamp:1\tversion:1.0.3", "vv1.0.3", true},  // and on the announced side
      {"version:1.0.3+b1", "1.0.3+b1", true},
      {"version:1.0.3+b1", "1.0.3+b2", false},  // build metadata counts here
      {"version:1.0.2", "1.0.3", false},
      {"version:nightly", "nightly", true},  // not versions: exact text
      {"version:nightly", "Nightly", false},
      {"timestamp:1\tmy version:1.0.2", "1.0.3", true},  // the field must begin with it
  };
  // Every case is signed afresh with its own comment, so the signatures are all valid and the
  // verdict depends on the version rule alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment + " / " + c.announced);
    std::string sig = key.sign(data, true, c.comment);
    auto verdict = verify_update(bytes(data), sig, key.pubkey(), c.announced);
    EXPECT_EQ(verdict.has_value(), c.accepted) << (verdict ? "" : verdict.error().to_string());
  }
  // The same rule in legacy mode, with the full message. The command-line program prints this text
  // after "error: " with a small first letter.
  std::string sig = key.sign(data, false, "timestamp:1\tversion:1.0.2");
  EXPECT_EQ(verify_update(bytes(data), sig, key.pubkey(), "1.0.3").error().to_string(),
            "The update was signed for version 1.0.2 but the update endpoint announced version "
            "1.0.3. The endpoint response may have been tampered with to force installing a "
            "different release.");
}

TEST_F(Minisign, RefusesMalformedKeysAndSignatures) {
  // Called for its side effect, the signature file that is read on the next line.
  key.sign(data);
  std::string sig_text = testing::slurp(dir / "key" / "data.minisig");
  std::string pub_text = testing::slurp(dir / "key" / "k.pub");
  // Splits at line feeds and drops whatever follows the last one, so a file that ends in a line
  // feed gives no empty last entry.
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  };
  auto sig_lines = lines(sig_text);
  auto pub_lines = lines(pub_text);
  // These must be ASSERTs: the cases below index into both vectors, and going on with fewer lines
  // would read out of bounds.
  ASSERT_EQ(sig_lines.size(), 4u);
  ASSERT_EQ(pub_lines.size(), 2u);

  struct KeyCase {
    std::string encoded;
    const char* error;
  };
  // Apart from the first two, the cases are correct Base64 on the outside and break one inner rule
  // each. Cutting 4 characters off the key line removes 3 bytes and leaves 39 of 42. The last case
  // has the right length, 2 + 40 bytes, so only its algorithm mark is wrong.
  const KeyCase keys[] = {
      {"not base64!", "invalid public key: not Base64"},
      {key.pubkey() + "=", "invalid public key: not Base64"},
      {testing::base64(pub_lines[1] + "\n"),
       "invalid public key: expected a comment line and a key line"},
      {testing::base64(pub_lines[0] + "\n" + pub_lines[1].substr(4) + "\n"),
       "invalid public key: the key line is not the Base64 form of 42 bytes"},
      {testing::base64(pub_lines[0] + "\n" + testing::base64("Xd" + std::string(40, 'k')) + "\n"),
       "invalid public key: unsupported signature algorithm"},
  };
  for (const auto& c : keys) {
    auto decoded = decode_public_key(c.encoded);
    ASSERT_FALSE(decoded) << c.encoded;
    EXPECT_EQ(decoded.error().to_string(), c.error);
  }
  // CRLF line ends are read the same.
  std::string crlf = pub_lines[0] + "\r\n" + pub_lines[1] + "\r\n";
  EXPECT_TRUE(decode_public_key(testing::base64(crlf)));

  // Again one fault per case. The third swaps the trusted comment and the global signature, so
  // four lines are not enough: their order counts. QUJD is valid Base64 for just 3 bytes, which
  // tests the length checks. "EX" plus 72 bytes makes the required 74, so the algorithm check is
  // reached.
  const KeyCase sigs[] = {
      {"@@@", "invalid signature: not Base64"},
      {testing::base64(sig_lines[0] + "\n" + sig_lines[1] + "\n"),
       "invalid signature: expected an untrusted comment, a signature, a trusted comment and a "
       "global signature"},
      {testing::base64(sig_lines[0] + "\n" + sig_lines[1] + "\n" + sig_lines[3] + "\n" +
                       sig_lines[2] + "\n"),
       "invalid signature: expected an untrusted comment, a signature, a trusted comment and a "
       "global signature"},
      {testing::base64(sig_lines[0] + "\nQUJD\n" + sig_lines[2] + "\n" + sig_lines[3] + "\n"),
       "invalid signature: the signature line is not the Base64 form of 74 bytes"},
      {testing::base64(sig_lines[0] + "\n" + testing::base64("EX" + std::string(72, 's')) + "\n" +
                       sig_lines[2] + "\n" + sig_lines[3] + "\n"),
       "invalid signature: unsupported signature algorithm"},
      {testing::base64(sig_lines[0] + "\n" + sig_lines[1] + "\n" + sig_lines[2] + "\nQUJD\n"),
       "invalid signature: the global signature is not the Base64 form of 64 bytes"},
  };
  for (const auto& c : sigs) {
    // The data and the key are good ones, so each error must come from reading the signature.
    auto verdict = verify_update(bytes(data), c.encoded, key.pubkey(), "1.0.1");
    ASSERT_FALSE(verdict) << c.encoded;
    EXPECT_EQ(verdict.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace launcher::updater
