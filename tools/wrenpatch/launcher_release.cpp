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
#include "launcher_release.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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
#include "long_options.hpp"
#include "platform/file.hpp"
#include "platform/terminal.hpp"
#include "wrenpatch/minisign_sign.hpp"

namespace wrenpatch_cli {
namespace {

namespace fs = std::filesystem;
namespace up = launcher::updater;
namespace platform = wrenpatch::platform;
namespace minisign = wrenpatch::minisign;
using json = nlohmann::ordered_json;

constexpr std::string_view kHelp =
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

constexpr std::size_t kCopyPiece = 1 << 20;
constexpr std::size_t kMaxNotesFileBytes = 1 << 20;

int usage(const std::string& message) {
  std::cerr << "wrenpatch launcher-release: " << message << "\n\n" << kHelp;
  return 2;
}

int failure(const std::string& text) {
  std::cerr << "error: " << text << "\n";
  return 1;
}

// One installer of the release.
struct Artifact {
  std::string platform_key;  // its entry in latest.json
  up::Target target;         // the launcher build that must find that entry
  fs::path source;
  std::string name;  // the file name in the output folder
};

// The file name as one URL path segment: everything but the unreserved characters
// percent-encoded.
std::string percent_encode(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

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
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = digit(text[i + 1]);
    const int low = digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// A name that fits a trusted comment's tab-separated fields and a URL: no control characters.
bool plain_name(std::string_view name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

std::string utc_now_rfc3339(std::time_t now) {
  std::tm parts{};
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
  const std::string path = artifact.source.string();
  auto head = head_of(artifact.source);
  if (!head) return "reading " + path + ": " + head.error().to_string();
  auto kind = up::installer_kind(*head);
  if (artifact.target.os == "windows") {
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
  if (auto ok = file->sync(); !ok) return ok;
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
  ~TempFiles() {
    for (const auto& path : paths_) (void)platform::remove_file(path);
  }
  fs::path add(fs::path path) {
    paths_.push_back(path);
    return path;
  }
  void renamed(const fs::path& path) { std::erase(paths_, path); }

 private:
  std::vector<fs::path> paths_;
};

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
  auto body = platform::read_file(document_file);
  if (!body) return "reading " + document_file.string() + ": " + body.error().to_string();
  auto doc = up::parse_release_document(*body);
  if (!doc) return document_file.string() + ": " + doc.error().to_string();
  for (const auto& artifact : artifacts) {
    const std::string what =
        artifact.target.os + "-" + artifact.target.arch + "-" + artifact.target.bundle;
    auto entry = up::select_platform(*doc, artifact.target);
    if (!entry) return "the launcher for " + what + ": " + entry.error().to_string();
    const std::string prefix = base_url + "/";
    auto name = entry->url.starts_with(prefix)
                    ? percent_decode(std::string_view(entry->url).substr(prefix.size()))
                    : std::nullopt;
    if (!name || name->empty() || name->find('/') != std::string::npos) {
      return "the launcher for " + what + " is offered " + entry->url +
             ", which is no file of this release";
    }
    const fs::path file = dir / *name;
    auto bytes = platform::read_file(file);
    if (!bytes) return "reading " + file.string() + ": " + bytes.error().to_string();
    auto verified = up::verify_update(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
        entry->signature, pubkey, doc->version_text);
    if (!verified) return file.string() + " (" + what + "): " + verified.error().to_string();
  }
  return std::nullopt;
}

}  // namespace

int run_launcher_release(std::span<const std::string_view> args) {
  static const std::vector<std::string_view> kValued = {"--version", "--key",   "--base-url",
                                                        "--output",  "--notes", "--notes-file",
                                                        "--windows", "--linux", "--pubkey"};
  static const std::vector<std::string_view> kFlags = {"--force"};
  auto options = read_long_options(args, kValued, kFlags);
  if (!options) return usage(options.error());
  if (options->help) {
    std::cout << kHelp;
    return 0;
  }
  auto& values = options->values;
  const bool force = options->flags.contains("--force");
  for (const char* required : {"--version", "--key", "--base-url", "--output"}) {
    if (!values.contains(required)) return usage(std::string("missing ") + required);
  }
  if (!values.contains("--windows") && !values.contains("--linux")) {
    return usage("give --windows, --linux or both");
  }
  if (values.contains("--notes") && values.contains("--notes-file")) {
    return usage("give --notes or --notes-file, not both");
  }
  const std::string version(up::strip_v(values["--version"]));
  auto semver = up::parse_semver(version);
  if (!semver) return usage("--version must be a semantic version such as 1.2.0");
  std::string base_url = values["--base-url"];
  while (base_url.ends_with('/')) base_url.pop_back();
  if (!up::is_url(base_url)) {
    return usage("--base-url must be an absolute URL such as https://updates.example.com/launcher");
  }
  const fs::path dir = values["--output"];
  const fs::path key_path = values["--key"];

  std::vector<Artifact> artifacts;
  if (auto it = values.find("--windows"); it != values.end()) {
    fs::path source = it->second;
    artifacts.push_back(
        {"windows-x86_64-nsis", {"windows", "x86_64", "nsis"}, source, source.filename().string()});
  }
  if (auto it = values.find("--linux"); it != values.end()) {
    artifacts.push_back({"linux-x86_64",
                         {"linux", "x86_64", "appimage"},
                         it->second,
                         "wren-sagas-" + version + "-linux-x86_64"});
  }
  for (const auto& artifact : artifacts) {
    if (!plain_name(artifact.name) || artifact.name == "latest.json" ||
        artifact.name.ends_with(".sig")) {
      return failure("cannot publish " + artifact.source.string() +
                     ": its file name must be a plain name other than latest.json or *.sig");
    }
    if (auto wrong = check_kind(artifact)) return failure(*wrong);
    if (auto wrong = check_carried_version(artifact, version, *semver)) return failure(*wrong);
  }
  if (artifacts.size() == 2 && artifacts[0].name == artifacts[1].name) {
    return failure("the Windows installer and the Linux launcher would both be named " +
                   artifacts[0].name);
  }

  // A release never goes backwards by accident: the folder's current announcement must be older.
  const fs::path document_file = dir / "latest.json";
  if (platform::exists(document_file)) {
    auto body = platform::read_file(document_file);
    auto existing =
        body ? up::parse_release_document(*body) : std::unexpected(std::move(body.error()));
    if (!existing) {
      if (!force) {
        return failure(document_file.string() + " cannot be read (" + existing.error().to_string() +
                       "); --force replaces it");
      }
    } else if (!force && up::precedence(existing->version, *semver) >= 0) {
      return failure(document_file.string() + " already announces " + existing->version_text +
                     "; a release must be newer than " + existing->version_text +
                     " (--force writes it anyway)");
    }
  }

  std::string notes;
  if (auto it = values.find("--notes"); it != values.end()) notes = it->second;
  if (auto it = values.find("--notes-file"); it != values.end()) {
    // Notes are a few lines shown to players; a notes file is not read past 1 MiB.
    auto text = platform::read_small_file(it->second, kMaxNotesFileBytes);
    if (!text) return failure("reading the notes: " + text.error().to_string());
    notes = std::move(*text);
  }

  auto key = minisign::unlock_key_file(key_path);
  if (!key) return failure(key.error().to_string());
  const std::string pubkey = minisign::base64(key->public_key_file());

  if (auto it = values.find("--pubkey"); it != values.end()) {
    auto given = up::decode_public_key(it->second);
    if (!given) return failure("--pubkey: " + given.error().to_string());
    if (given->key_id != key->key_id() || given->key != key->public_key()) {
      return failure("the secret key " + key_path.string() +
                     " does not match the public key given with --pubkey (key " +
                     up::key_id_text(given->key_id) + "; the secret key is key " +
                     up::key_id_text(key->key_id()) + ")");
    }
  }

  if (auto made = platform::create_dirs(dir); !made) {
    return failure("creating " + dir.string() + ": " + made.error().to_string());
  }
  TempFiles temps;
  const std::time_t now = std::time(nullptr);
  json platforms = json::object();
  std::vector<fs::path> written;
  for (const auto& artifact : artifacts) {
    const fs::path target = dir / artifact.name;
    const fs::path temp = temps.add(dir / (artifact.name + ".partial"));
    auto digest = copy_hashing(artifact.source, temp);
    if (!digest) return failure(digest.error().to_string());
    if (artifact.target.os == "linux") {
      if (auto ok = platform::set_executable(temp); !ok) {
        return failure("making " + temp.string() + " executable: " + ok.error().to_string());
      }
    }
    const std::string trusted = up::launcher_release_comment(
        {static_cast<std::int64_t>(now), artifact.name, std::string(version)});
    const std::string signature =
        key->signature_file(*digest, "signature from the Wren Sagas launcher release key", trusted);
    const fs::path sig_target = dir / (artifact.name + ".sig");
    const fs::path sig_temp = temps.add(dir / (artifact.name + ".sig.partial"));
    if (auto ok = write_temp(sig_temp, signature); !ok) {
      return failure("writing " + sig_temp.string() + ": " + ok.error().to_string());
    }
    if (auto ok = rename_into_place(temps, temp, target); !ok) {
      return failure(ok.error().to_string());
    }
    if (auto ok = rename_into_place(temps, sig_temp, sig_target); !ok) {
      return failure(ok.error().to_string());
    }
    written.push_back(target);
    written.push_back(sig_target);
    platforms[artifact.platform_key] = {{"url", base_url + "/" + percent_encode(artifact.name)},
                                        {"signature", minisign::base64(signature)}};
  }

  json document = {{"version", version},
                   {"notes", notes},
                   {"pub_date", utc_now_rfc3339(now)},
                   {"platforms", std::move(platforms)}};
  const fs::path document_temp = temps.add(dir / "latest.json.partial");
  if (auto ok = write_temp(document_temp, document.dump(2) + "\n"); !ok) {
    return failure("writing " + document_temp.string() + ": " + ok.error().to_string());
  }
  if (auto problem = check_release(document_temp, dir, base_url, artifacts, pubkey)) {
    return failure("the written release does not pass the launcher's check: " + *problem);
  }
  if (auto ok = rename_into_place(temps, document_temp, document_file); !ok) {
    return failure(ok.error().to_string());
  }
  if (auto ok = platform::sync_dir(dir); !ok) {
    return failure("flushing " + dir.string() + ": " + ok.error().to_string());
  }
  written.push_back(document_file);

  for (const auto& path : written) std::cout << "wrote " << path.string() << "\n";
  std::cout << "verified with the launcher's check: version " << version << " for";
  for (const auto& artifact : artifacts) std::cout << " " << artifact.platform_key;
  std::cout << "\npublic key (WREN_UPDATE_PUBKEY): " << pubkey << "\n";
  return 0;
}

}  // namespace wrenpatch_cli
