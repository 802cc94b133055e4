// `wrenpatch launcher-release`: copies the release's installers into the output folder, signs each
// (prehashed minisign signature whose trusted comment names the file and the version), writes
// latest.json, and checks the result the way the launcher will before announcing it.
//
// Each file must carry the version it is released as (the Linux launcher's version note, the
// Windows installer's version record): a launcher that installed a release and still called itself
// older would find the same release newer again on every start.
//
// Every file is written under a temporary name and renamed into place; latest.json comes last
// and only after the check passed, so an interrupted or failed run never leaves a latest.json
// announcing files that are not there or do not verify.
//
// Its help and options are its entry of the command table (main.cpp).
#include "launcher_release.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <expected>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "launcher_updater/carried_version.hpp"
#include "launcher_updater/installer.hpp"
#include "launcher_updater/minisign.hpp"
#include "launcher_updater/release_document.hpp"
#include "launcher_updater/semver.hpp"
#include "platform/file.hpp"
#include "platform/terminal.hpp"
#include "wrenpatch/minisign_sign.hpp"

namespace wrenpatch_cli {

const std::string_view kLauncherReleaseHelp =
    "usage: wrenpatch launcher-release --version V --key SECRET_KEY_FILE --base-url URL\n"
    "                                  --output DIR [--notes TEXT | --notes-file FILE]\n"
    "                                  [--windows SETUP_EXE] [--linux LAUNCHER]\n"
    "                                  [--pubkey KEY] [--force]\n"
    "\n"
    "Makes the folder of a launcher release: a copy of each installer, its minisign signature\n"
    "(<name>.sig, trusted comment 'timestamp:…\\tfile:<name>\\tversion:<V>') and, last,\n"
    "latest.json announcing them at BASE_URL. Then checks the folder with the launcher's own\n"
    "verification and prints what it wrote and the signing key's public key in Base64.\n"
    "Each file must call itself version V: the Linux launcher in its version note, the Windows\n"
    "installer in its version record's ProductVersion (both come from the build's WREN_VERSION);\n"
    "a file that carries another version or none is refused.\n"
    "The key's password comes from WRENPATCH_KEY_PASSWORD, or is asked on the terminal.\n"
    "\n"
    "  --version V        the launcher version released, a semantic version such as 1.2.0\n"
    "  --key FILE         the minisign secret key\n"
    "  --base-url URL     where the folder's files will be served, e.g.\n"
    "                     https://updates.example.com/launcher\n"
    "  --output DIR       the release folder (created if missing)\n"
    "  --notes TEXT       release notes (or --notes-file FILE)\n"
    "  --windows FILE     the Windows installer (.exe) of version V, published under its own\n"
    "                     name\n"
    "  --linux FILE       the Linux launcher (x86-64 ELF) of version V, published as\n"
    "                     wren-sagas-<V>-linux-x86_64\n"
    "  --pubkey KEY       the launcher build's public-key setting (base64 -w0 key.pub): refuse\n"
    "                     when the secret key is not its pair\n"
    "  --force            write even when DIR's latest.json announces the same or a newer "
    "version\n";

namespace {

namespace fs = std::filesystem;
namespace up = launcher::updater;
namespace platform = wrenpatch::platform;
namespace minisign = wrenpatch::minisign;
using json = nlohmann::ordered_json;

constexpr std::size_t kCopyPiece = 1 << 20;
constexpr std::size_t kMaxNotesFileBytes = 1 << 20;

// One installer of the release.
struct Artifact {
  std::string platform_key;  // its entry in latest.json
  // Its `os` also decides which file kind check_kind accepts and whether the copy is made
  // executable.
  up::Target target;         // the launcher build that must find that entry
  fs::path source;
  // Kept unencoded: the trusted comment and the folder use it as it is, and only the URL in
  // latest.json gets the percent-encoded form.
  std::string name;  // the file name in the output folder
};

// The file name as one URL path segment: everything but the unreserved characters
// percent-encoded.
std::string percent_encode(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: with a signed char, a UTF-8 byte such as 0xC3 would be negative and
  // `c >> 4` would index outside kHex.
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // A space (0x20) gives kHex[2] and kHex[0], so "My Setup.exe" becomes "My%20Setup.exe". A
      // '/' is encoded as well, which keeps the name a single segment.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Undoes percent_encode, so that check_release can get from a URL back to the file in the folder.
// Hex digits of either case are accepted; a cut-off or non-hex escape gives nullopt, and a '+'
// stays a '+'.
std::optional<std::string> percent_decode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: for "%4" at i = 0, 2 >= 2 rejects it, while "%41" passes and yields
    // 4 * 16 + 1 = 65, the letter 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = digit(text[i + 1]);
    const int low = digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    // Skips the two digits; the loop's own increment steps over the '%'.
    i += 2;
  }
  return out;
}

// A name that fits a trusted comment's tab-separated fields and a URL: no control characters.
bool plain_name(std::string_view name) {
  // A tab would start a new field in the trusted comment and a line break would end it. The
  // comparison is unsigned so that the bytes of non-ASCII UTF-8 names, 0x80 and above, are not
  // mistaken for control characters.
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

// The time comes from the caller, so pub_date and the timestamps in the trusted comments of one
// run name the same second.
std::string utc_now_rfc3339(std::time_t now) {
  std::tm parts{};
  // gmtime returns a pointer to storage that later calls may overwrite, hence the immediate copy.
  if (const std::tm* utc = std::gmtime(&now)) parts = *utc;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The first bytes of a file, enough for its kind and an ELF header.
wrenpatch::Result<std::vector<std::uint8_t>> head_of(const fs::path& path) {
  auto file = platform::File::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<std::uint8_t> head(64);
  auto filled = file->read_full(head.data(), head.size());
  if (!filled) return std::unexpected(std::move(filled.error()));
  head.resize(*filled);
  return head;
}

// Refuses a file of the wrong kind for its platform.
std::optional<std::string> check_kind(const Artifact& artifact) {
  // The result is the error text, or nullopt when the file fits its platform.
  const std::string path = artifact.source.string();
  auto head = head_of(artifact.source);
  if (!head) return "reading " + path + ": " + head.error().to_string();
  auto kind = up::installer_kind(*head);
  if (artifact.target.os == "windows") {
    // `kind` is empty for an unrecognised file, and an empty optional compares unequal to any
    // kind, so such a file is refused too; the message then leaves out the "it is" part.
    if (kind != up::InstallerKind::exe) {
      return path + " is not a Windows installer: it does not start with \"MZ\"" +
             (kind ? " (it is " + std::string(up::installer_kind_name(*kind)) + ")" : "");
    }
    return std::nullopt;
  }
  if (kind != up::InstallerKind::elf) {
    return path + " is not a Linux program: it does not start with an ELF header" +
           (kind ? " (it is " + std::string(up::installer_kind_name(*kind)) + ")" : "");
  }
  // The name and platform key say x86-64; a launcher for another machine would not start.
  const up::ElfMachine x86_64{2, 1, 62};
  if (auto elf = up::check_elf_program(*head, x86_64); !elf) {
    return path + " is not a Linux x86-64 program: " + elf.error().to_string();
  }
  return std::nullopt;
}

// The four-part form of a plain version (1.2.0 -> 1.2.0.0), as a Windows version record holds it.
std::optional<std::array<std::uint16_t, 4>> four_part(const up::SemVer& version) {
  if (!version.pre.empty() || !version.build.empty() || version.major > 0xFFFF ||
      version.minor > 0xFFFF || version.patch > 0xFFFF) {
    return std::nullopt;
  }
  return std::array<std::uint16_t, 4>{static_cast<std::uint16_t>(version.major),
                                      static_cast<std::uint16_t>(version.minor),
                                      static_cast<std::uint16_t>(version.patch), 0};
}

std::string four_part_text(const std::array<std::uint16_t, 4>& parts) {
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
         std::to_string(parts[2]) + "." + std::to_string(parts[3]);
}

// Refuses a file that does not call itself `version`: once installed, it would report another
// version than the release announces, and a launcher reporting an older one would install the
// same release again on every start.
std::optional<std::string> check_carried_version(const Artifact& artifact,
                                                 const std::string& version,
                                                 const up::SemVer& semver) {
  const std::string path = artifact.source.string();
  auto bytes = platform::read_file(artifact.source);
  if (!bytes) return "reading " + path + ": " + bytes.error().to_string();
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                           bytes->size());
  const std::string advice = ": build it with -DWREN_VERSION=" + version;
  auto mismatch = [&](const std::string& carried, const std::string& where) {
    return path + " is launcher version " + carried + " (" + where + "), not " + version +
           ": installed as " + version + ", it would report " + carried +
           " and find the release new again (build it with -DWREN_VERSION=" + version +
           ", or release it as " + carried + ")";
  };
  if (artifact.target.os == "linux") {
    auto carried = up::elf_version_note(view);
    if (!carried) {
      return path + " carries no launcher version (no ELF note .note.wrensagas.version, which " +
             "the launcher build embeds)" + advice;
    }
    if (*carried != version) return mismatch(*carried, "its version note");
    return std::nullopt;
  }
  auto record = up::pe_version_record(view);
  if (record && record->product_version) {
    if (*record->product_version != version) {
      return mismatch(*record->product_version, "the ProductVersion of its version record");
    }
    return std::nullopt;
  }
  if (record && record->fixed_product_version) {
    // Without the text, only the four numbers can be compared, and they hold a plain version only.
    const auto wanted = four_part(semver);
    if (!wanted) {
      return path + " has no ProductVersion text in its version record, and its product version " +
             four_part_text(*record->fixed_product_version) + " cannot say " + version + advice;
    }
    if (*record->fixed_product_version != *wanted) {
      return mismatch(four_part_text(*record->fixed_product_version),
                      "the product version of its version record");
    }
    return std::nullopt;
  }
  return path + " carries no launcher version (no version record with a ProductVersion, which " +
         "the installer build sets)" + advice;
}

// Writes `bytes` to `temp`, flushed to the disk.
wrenpatch::Status write_temp(const fs::path& temp, std::string_view bytes) {
  auto file = platform::File::create_truncate(temp);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto ok = file->write_all(bytes.data(), bytes.size()); !ok) return ok;
  // The content has to reach the disk before the caller renames the file, or a power cut could
  // leave the final name on an incomplete file.
  if (auto ok = file->sync(); !ok) return ok;
  // The status of close is passed on because some file systems report a failed write only at that
  // point.
  return file->close();
}

// Copies `from` to `temp` (flushed to the disk) and returns the BLAKE2b-512 hash of the bytes
// written, so that the signature covers exactly what the folder holds.
wrenpatch::Result<std::array<std::uint8_t, 64>> copy_hashing(const fs::path& from,
                                                             const fs::path& temp) {
  auto in = platform::File::open_read(from);
  if (!in) return std::unexpected(std::move(in.error()).context("reading " + from.string()));
  in->advise_sequential();
  auto out = platform::File::create_truncate(temp);
  if (!out) return std::unexpected(std::move(out.error()).context("writing " + temp.string()));
  minisign::Blake2b512 hash;
  std::vector<std::uint8_t> piece(kCopyPiece);
  while (true) {
    auto n = in->read(piece.data(), piece.size());
    if (!n) return std::unexpected(std::move(n.error()).context("reading " + from.string()));
    if (*n == 0) break;
    // The hash takes the same buffer that is written next, so a source file that changes during
    // the copy cannot make digest and copy differ.
    hash.update(std::span(piece.data(), *n));
    if (auto ok = out->write_all(piece.data(), *n); !ok) {
      return std::unexpected(std::move(ok.error()).context("writing " + temp.string()));
    }
  }
  if (auto ok = out->sync(); !ok) {
    return std::unexpected(std::move(ok.error()).context("writing " + temp.string()));
  }
  if (auto ok = out->close(); !ok) {
    return std::unexpected(std::move(ok.error()).context("writing " + temp.string()));
  }
  return hash.finish();
}

// Removes the temporary files of a run that did not finish.
class TempFiles {
 public:
  // Runs on every return from run_launcher_release once the object exists, which is why the error
  // paths there need no cleanup of their own. Failures are ignored, since a registered file may
  // not have been created yet.
  ~TempFiles() {
    for (const auto& path : paths_) (void)platform::remove_file(path);
  }
  // Call this before creating the file, so that a half-written one is removed as well. The path is
  // handed back so that registering and naming fit in one declaration.
  fs::path add(fs::path path) {
    paths_.push_back(path);
    return path;
  }
  // Takes a path off the list after its rename; what remains is exactly what the destructor has to
  // delete.
  void renamed(const fs::path& path) { std::erase(paths_, path); }

 private:
  std::vector<fs::path> paths_;
};

// The path stays registered until the rename has succeeded, so a failed rename still gets its
// temporary file deleted. Both names must lie in the same folder, as the callers arrange, because
// a rename does not work across file systems.
wrenpatch::Status rename_into_place(TempFiles& temps, const fs::path& temp, const fs::path& to) {
  if (auto ok = platform::rename_replace(temp, to); !ok) {
    return std::unexpected(
        std::move(ok.error()).context("renaming " + temp.string() + " to " + to.string()));
  }
  temps.renamed(temp);
  return {};
}

// The written folder as the launcher sees it: latest.json read by the launcher's reader, each
// build's entry chosen as the launcher chooses it, its file verified with the public key.
std::optional<std::string> check_release(const fs::path& document_file, const fs::path& dir,
                                         const std::string& base_url,
                                         const std::vector<Artifact>& artifacts,
                                         const std::string& pubkey) {
  // The document is still under its temporary name here, while the installers it announces already
  // have their final names. The result is nullopt when each artifact passes, otherwise the text of
  // the first problem.
  auto body = platform::read_file(document_file);
  if (!body) return "reading " + document_file.string() + ": " + body.error().to_string();
  auto doc = up::parse_release_document(*body);
  if (!doc) return document_file.string() + ": " + doc.error().to_string();
  for (const auto& artifact : artifacts) {
    const std::string what =
        artifact.target.os + "-" + artifact.target.arch + "-" + artifact.target.bundle;
    // The lookup goes by the launcher's target and not by platform_key, so a key that the launcher
    // would not find is caught here.
    auto entry = up::select_platform(*doc, artifact.target);
    if (!entry) return "the launcher for " + what + ": " + entry.error().to_string();
    const std::string prefix = base_url + "/";
    // `base_url` must come without a trailing slash. With base B, the URL "B/My%20Setup.exe" gives
    // the name "My Setup.exe"; a URL outside B gives nullopt and is refused below.
    auto name = entry->url.starts_with(prefix)
                    ? percent_decode(std::string_view(entry->url).substr(prefix.size()))
                    : std::nullopt;
    // The slash is looked for after decoding, so "%2F" is caught too and the path built below
    // stays directly inside `dir`.
    if (!name || name->empty() || name->find('/') != std::string::npos) {
      return "the launcher for " + what + " is offered " + entry->url +
             ", which is no file of this release";
    }
    const fs::path file = dir / *name;
    // Reads the installer back from the folder, so the signature is checked against what is really
    // stored there. The signature itself is the one embedded in latest.json, not the .sig file.
    auto bytes = platform::read_file(file);
    if (!bytes) return "reading " + file.string() + ": " + bytes.error().to_string();
    auto verified = up::verify_update(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
        entry->signature, pubkey, doc->version_text);
    if (!verified) return file.string() + " (" + what + "): " + verified.error().to_string();
  }
  return std::nullopt;
}

// The release the command line asks for.
struct ReleaseRequest {
  std::string version;  // without a leading 'v'
  up::SemVer semver;
  std::string base_url;  // without a trailing '/'
  fs::path dir;
  fs::path key_path;
  std::optional<std::string> pubkey;  // the launcher build's setting the key must pair with
  std::optional<std::string> notes;
  std::optional<fs::path> notes_file;
  bool force = false;
  std::vector<Artifact> artifacts;  // the Windows installer first
};

// The request from the command's options; an error is a usage error's text.
std::expected<ReleaseRequest, std::string> read_request(const Args& args) {
  if (!args.has("--windows") && !args.has("--linux")) {
    return std::unexpected("give --windows, --linux or both");
  }
  if (args.has("--notes") && args.has("--notes-file")) {
    return std::unexpected("give --notes or --notes-file, not both");
  }
  ReleaseRequest request;
  request.version = std::string(up::strip_v(args.get("--version")));
  auto semver = up::parse_semver(request.version);
  if (!semver) return std::unexpected("--version must be a semantic version such as 1.2.0");
  request.semver = std::move(*semver);
  request.base_url = args.get("--base-url");
  while (request.base_url.ends_with('/')) request.base_url.pop_back();
  if (!up::is_url(request.base_url)) {
    return std::unexpected(
        "--base-url must be an absolute URL such as https://updates.example.com/launcher");
  }
  request.dir = args.get("--output");
  request.key_path = args.get("--key");
  if (args.has("--pubkey")) request.pubkey = args.get("--pubkey");
  if (args.has("--notes")) request.notes = args.get("--notes");
  if (args.has("--notes-file")) request.notes_file = args.get("--notes-file");
  request.force = args.has("--force");

  if (args.has("--windows")) {
    const fs::path source = args.get("--windows");
    request.artifacts.push_back(
        {"windows-x86_64-nsis", {"windows", "x86_64", "nsis"}, source, source.filename().string()});
  }
  if (args.has("--linux")) {
    request.artifacts.push_back({"linux-x86_64",
                                 {"linux", "x86_64", "appimage"},
                                 args.get("--linux"),
                                 "wren-sagas-" + request.version + "-linux-x86_64"});
  }
  return request;
}

// Refuses a file the release cannot hold: a name the folder or a trusted comment cannot take, the
// wrong kind of program for its platform, another version than the release's; or two files under
// one name.
std::optional<std::string> check_artifacts(const ReleaseRequest& request) {
  const auto& artifacts = request.artifacts;
  for (const auto& artifact : artifacts) {
    if (!plain_name(artifact.name) || artifact.name == "latest.json" ||
        artifact.name.ends_with(".sig")) {
      return "cannot publish " + artifact.source.string() +
             ": its file name must be a plain name other than latest.json or *.sig";
    }
    if (auto wrong = check_kind(artifact)) return wrong;
    if (auto wrong = check_carried_version(artifact, request.version, request.semver)) {
      return wrong;
    }
  }
  if (artifacts.size() == 2 && artifacts[0].name == artifacts[1].name) {
    return "the Windows installer and the Linux launcher would both be named " + artifacts[0].name;
  }
  return std::nullopt;
}

// A release never goes backwards by accident: the folder's current announcement must be older,
// unless --force.
std::optional<std::string> check_newer_than_folder(const ReleaseRequest& request) {
  const fs::path document_file = request.dir / "latest.json";
  if (request.force || !platform::exists(document_file)) return std::nullopt;
  auto body = platform::read_file(document_file);
  auto existing =
      body ? up::parse_release_document(*body) : std::unexpected(std::move(body.error()));
  if (!existing) {
    return document_file.string() + " cannot be read (" + existing.error().to_string() +
           "); --force replaces it";
  }
  if (up::precedence(existing->version, request.semver) >= 0) {
    return document_file.string() + " already announces " + existing->version_text +
           "; a release must be newer than " + existing->version_text +
           " (--force writes it anyway)";
  }
  return std::nullopt;
}

std::expected<std::string, std::string> read_notes(const ReleaseRequest& request) {
  if (!request.notes_file) return request.notes.value_or("");
  // Notes are a few lines shown to players; a notes file is not read past 1 MiB.
  auto text = platform::read_small_file(*request.notes_file, kMaxNotesFileBytes);
  if (!text) return std::unexpected("reading the notes: " + text.error().to_string());
  return std::move(*text);
}

// The secret key, unlocked, and refused when it is not the pair of the --pubkey setting.
std::expected<minisign::SecretKey, std::string> unlock_release_key(const ReleaseRequest& request) {
  auto key = minisign::unlock_key_file(request.key_path);
  if (!key) return std::unexpected(key.error().to_string());
  if (request.pubkey) {
    auto given = up::decode_public_key(*request.pubkey);
    if (!given) return std::unexpected("--pubkey: " + given.error().to_string());
    if (given->key_id != key->key_id() || given->key != key->public_key()) {
      return std::unexpected("the secret key " + request.key_path.string() +
                             " does not match the public key given with --pubkey (key " +
                             up::key_id_text(given->key_id) + "; the secret key is key " +
                             up::key_id_text(key->key_id()) + ")");
    }
  }
  return std::move(*key);
}

// Copies each file into the folder and writes its signature beside it, both under temporary names
// renamed into place, and adds both to `written`. Returns the entries of latest.json's
// "platforms".
std::expected<json, std::string> write_artifacts(const ReleaseRequest& request,
                                                 const minisign::SecretKey& key, std::time_t now,
                                                 TempFiles& temps, std::vector<fs::path>& written) {
  const fs::path& dir = request.dir;
  json platforms = json::object();
  for (const auto& artifact : request.artifacts) {
    const fs::path target = dir / artifact.name;
    const fs::path temp = temps.add(dir / (artifact.name + ".partial"));
    auto digest = copy_hashing(artifact.source, temp);
    if (!digest) return std::unexpected(digest.error().to_string());
    if (artifact.target.os == "linux") {
      if (auto ok = platform::set_executable(temp); !ok) {
        return std::unexpected("making " + temp.string() +
                               " executable: " + ok.error().to_string());
      }
    }
    const std::string trusted = up::launcher_release_comment(
        {static_cast<std::int64_t>(now), artifact.name, request.version});
    const std::string signature =
        key.signature_file(*digest, "signature from the Wren Sagas launcher release key", trusted);
    const fs::path sig_target = dir / (artifact.name + ".sig");
    const fs::path sig_temp = temps.add(dir / (artifact.name + ".sig.partial"));
    if (auto ok = write_temp(sig_temp, signature); !ok) {
      return std::unexpected("writing " + sig_temp.string() + ": " + ok.error().to_string());
    }
    if (auto ok = rename_into_place(temps, temp, target); !ok) {
      return std::unexpected(ok.error().to_string());
    }
    if (auto ok = rename_into_place(temps, sig_temp, sig_target); !ok) {
      return std::unexpected(ok.error().to_string());
    }
    written.push_back(target);
    written.push_back(sig_target);
    platforms[artifact.platform_key] = {
        {"url", request.base_url + "/" + percent_encode(artifact.name)},
        {"signature", minisign::base64(signature)}};
  }
  return platforms;
}

// Writes latest.json last: under a temporary name, checked with the launcher's own verification
// against the files written, then renamed into place and the folder flushed. Returns its path.
std::expected<fs::path, std::string> write_document(const ReleaseRequest& request,
                                                    const std::string& notes, std::time_t now,
                                                    json platforms, const std::string& pubkey,
                                                    TempFiles& temps) {
  const fs::path& dir = request.dir;
  json document = {{"version", request.version},
                   {"notes", notes},
                   {"pub_date", utc_now_rfc3339(now)},
                   {"platforms", std::move(platforms)}};
  const fs::path document_file = dir / "latest.json";
  const fs::path document_temp = temps.add(dir / "latest.json.partial");
  if (auto ok = write_temp(document_temp, document.dump(2) + "\n"); !ok) {
    return std::unexpected("writing " + document_temp.string() + ": " + ok.error().to_string());
  }
  if (auto problem =
          check_release(document_temp, dir, request.base_url, request.artifacts, pubkey)) {
    return std::unexpected("the written release does not pass the launcher's check: " + *problem);
  }
  if (auto ok = rename_into_place(temps, document_temp, document_file); !ok) {
    return std::unexpected(ok.error().to_string());
  }
  if (auto ok = platform::sync_dir(dir); !ok) {
    return std::unexpected("flushing " + dir.string() + ": " + ok.error().to_string());
  }
  return document_file;
}

}  // namespace

// Every check comes before anything is written; a failure after that leaves no temporary file
// behind (TempFiles) and no latest.json that announces what is not there.
int run_launcher_release(const CommandSpec& spec, const Args& args) {
  auto request = read_request(args);
  if (!request) return usage_error(spec, request.error());
  if (auto wrong = check_artifacts(*request)) return fail(*wrong);
  if (auto older = check_newer_than_folder(*request)) return fail(*older);
  auto notes = read_notes(*request);
  if (!notes) return fail(notes.error());
  auto key = unlock_release_key(*request);
  if (!key) return fail(key.error());
  const std::string pubkey = minisign::base64(key->public_key_file());

  if (auto made = platform::create_dirs(request->dir); !made) {
    return fail("creating " + request->dir.string() + ": " + made.error().to_string());
  }
  TempFiles temps;
  const std::time_t now = std::time(nullptr);
  std::vector<fs::path> written;
  auto platforms = write_artifacts(*request, *key, now, temps, written);
  if (!platforms) return fail(platforms.error());
  auto document = write_document(*request, *notes, now, std::move(*platforms), pubkey, temps);
  if (!document) return fail(document.error());
  written.push_back(*document);

  for (const auto& path : written) std::cout << "wrote " << path.string() << "\n";
  std::cout << "verified with the launcher's check: version " << request->version << " for";
  for (const auto& artifact : request->artifacts) std::cout << " " << artifact.platform_key;
  std::cout << "\npublic key (WREN_UPDATE_PUBKEY): " << pubkey << "\n";
  return 0;
}

}  // namespace wrenpatch_cli
