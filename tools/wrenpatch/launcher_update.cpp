// `wrenpatch launcher-update`: runs the launcher's update check against an endpoint and, with
// --download, the download and minisign verification too. It installs nothing. Its help and options
// are its entry of the command table (main.cpp).
#include "launcher_update.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "launcher_updater/installer.hpp"
#include "launcher_updater/minisign.hpp"
#include "launcher_updater/updater.hpp"
#include "platform/file.hpp"

namespace wrenpatch_cli {

const std::string_view kLauncherUpdateHelp =
    "usage: wrenpatch launcher-update --endpoint URL --pubkey KEY [--current VERSION]\n"
    "                                 [--target OS --arch ARCH --bundle KIND]\n"
    "                                 [--download FILE] [--cacert FILE]\n"
    "\n"
    "Runs the check that the launcher runs against its update endpoint and prints 'no update'\n"
    "or {\"version\":…,\"url\":…}. With --download it also downloads the installer, verifies its\n"
    "minisign signature and signed version with the public key, tells the installer kind, writes\n"
    "the verified bytes to FILE and prints 'verified <kind>'. Installs nothing.\n"
    "\n"
    "  --endpoint URL     the update endpoint (https; {{current_version}}, {{target}}, {{arch}}\n"
    "                     and {{bundle_type}} are filled in)\n"
    "  --pubkey KEY       the Base64 form of the minisign public-key file (base64 -w0 key.pub)\n"
    "  --current VERSION  the running launcher's version (default: 1.0.0)\n"
    "  --target OS        operating system word of the platform keys (default: this build's)\n"
    "  --arch ARCH        architecture word (default: this build's)\n"
    "  --bundle KIND      bundle kind: appimage, deb, rpm, app, msi or nsis (default: this "
    "build's)\n"
    "  --download FILE    download and verify the installer, write it to FILE\n"
    "  --cacert FILE      trust one more CA certificate file (PEM), e.g. for a staging server\n";

namespace {

namespace up = launcher::updater;

// A failure, in the tool's style where messages start in lower case and take one line. Some
// updater texts are sentences written for the launcher's players ("The update was signed ...");
// their first word is lowered here, an abbreviation such as "HTTP" is left as it is.
int failure(std::string text) {
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return fail(text);
}

// The kinds a launcher of `os` can install.
bool installable(up::InstallerKind kind, const std::string& os) {
  if (os == "windows") return kind != up::InstallerKind::elf;
  if (os == "linux") return kind == up::InstallerKind::elf;
  return true;
}

// Writes beside FILE under a temporary name, flushed, then renamed onto FILE and the folder
// flushed: a failure or a power cut leaves the old file or the whole verified one, never a part.
std::optional<std::string> write_verified(const std::string& file,
                                          const std::vector<std::uint8_t>& bytes) {
  namespace platform = wrenpatch::platform;
  const std::filesystem::path target(file);
  const std::filesystem::path temp(file + ".partial");
  auto written = platform::replace_durably(temp, target, bytes.data(), bytes.size());
  if (written) {
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    written = platform::sync_dir(folder);
  }
  if (!written) return "writing " + file + " failed: " + written.error().to_string();
  return std::nullopt;
}

}  // namespace

int run_launcher_update(const CommandSpec& spec, const Args& args) {
  up::UpdaterConfig config;
  config.endpoint = args.get("--endpoint");
  config.pubkey = args.get("--pubkey");
  config.current_version = args.get_or("--current", config.current_version);
  if (!up::parse_semver(config.current_version)) {
    return usage_error(spec, "--current must be a semantic version such as 1.0.0");
  }
  config.target.os = args.get_or("--target", config.target.os);
  config.target.arch = args.get_or("--arch", config.target.arch);
  config.target.bundle = args.get_or("--bundle", config.target.bundle);
  config.transport.extra_ca_file = args.get_or("--cacert", config.transport.extra_ca_file);

  if (auto valid = up::validate_config(config); !valid) return failure(valid.error().to_string());
  // A key that cannot verify anything is a mistake even when nothing is downloaded this time.
  if (auto key = up::decode_public_key(config.pubkey); !key) {
    return failure(key.error().to_string());
  }
  auto checked = up::check_for_update(config);
  if (!checked) return failure(checked.error().to_string());
  if (!*checked) {
    std::cout << "no update\n";
    return 0;
  }
  const up::Update& update = **checked;
  std::cout << nlohmann::ordered_json{{"version", update.version}, {"url", update.url}}.dump()
            << "\n"
            << std::flush;

  if (!args.has("--download")) return 0;
  auto bytes = up::download_and_verify(update, config);
  if (!bytes) return failure(bytes.error().to_string());
  auto kind = up::installer_kind(*bytes);
  if (!kind || !installable(*kind, config.target.os)) {
    return failure(std::string(up::kInvalidBinaryFormat));
  }
  if (auto error = write_verified(args.get("--download"), *bytes)) return failure(*error);
  std::cout << "verified " << up::installer_kind_name(*kind) << "\n";
  return 0;
}

}  // namespace wrenpatch_cli
