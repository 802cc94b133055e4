// libFuzzer target for the updater's readers of outside bytes: the launcher release document,
// semantic versions, the minisign public-key and signature forms (both the Base64 wrapping and
// the files inside it), the signed-version rule, the archive reader, the ELF header check and the
// readers of the version a release file carries (ELF note, PE version resource).
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "launcher_updater/carried_version.hpp"
#include "launcher_updater/installer.hpp"
#include "launcher_updater/minisign.hpp"
#include "launcher_updater/release_document.hpp"
#include "launcher_updater/semver.hpp"

namespace {

using namespace launcher::updater;

void check(bool condition) {
  if (!condition) std::abort();
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto doc = parse_release_document(text)) {
    // What was accepted is a valid version, and the platform choice never fails unexpectedly.
    check(parse_semver(doc->version_text) == doc->version);
    check(doc->version_text == std::string(strip_v(doc->version_text)));
    check(!doc->pub_date || is_rfc3339(*doc->pub_date));
    if (doc->platforms) {
      for (const auto& [key, entry] : *doc->platforms) check(is_url(entry.url));
    }
    (void)select_platform(*doc, {"windows", "x86_64", "nsis"});
  }

  // The strict grammar has one spelling per version, so accepted text prints back unchanged.
  if (auto version = parse_semver(text)) {
    check(version->to_string() == text);
    check(precedence(*version, *version) == 0);
  }
  auto split = text.find('\n');
  if (split != std::string_view::npos) {
    auto a = parse_semver(text.substr(0, split));
    auto b = parse_semver(text.substr(split + 1));
    if (a && b) {
      auto ab = precedence(*a, *b);
      auto ba = precedence(*b, *a);
      check((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
    }
    (void)check_signed_version(text.substr(0, split), text.substr(split + 1));
  }

  // The decoders take Base64 of a whole file: feed the input both as that text and wrapped.
  std::string wrapped = base64(text);
  (void)decode_public_key(text);
  (void)decode_signature(text);
  auto key = decode_public_key(wrapped);
  auto signature = decode_signature(wrapped);
  if (key && signature) (void)verify_signature({data, size}, *signature, *key);

  (void)extract_installer_from_zip({data, size});
  (void)check_elf_program({data, size}, build_elf_machine());
  if (auto note = elf_version_note({data, size})) check(!note->empty() && note->size() <= 128);
  if (auto record = pe_version_record({data, size}); record && record->product_version) {
    check(!record->product_version->empty() && record->product_version->size() <= 128);
  }
  return 0;
}
