// The updater's rules on top of the shared minisign verifier: the signed version of an installer.
#include "launcher_updater/minisign.hpp"

#include "launcher_updater/semver.hpp"

namespace launcher::updater {

using wrenpatch::fail;
using wrenpatch::Status;

std::string launcher_release_comment(const LauncherReleaseComment& comment) {
  return "timestamp:" + std::to_string(comment.timestamp) + "\tfile:" + comment.file +
         "\tversion:" + comment.version;
}

std::optional<std::string_view> signed_version_field(std::string_view trusted_comment) {
  std::string_view rest = trusted_comment;
  while (true) {
    const auto tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) return field.substr(8);
    if (tab == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(tab + 1);
  }
}

Status check_signed_version(std::string_view trusted_comment, std::string_view announced_version) {
  const auto field = signed_version_field(trusted_comment);
  if (!field) return {};
  const std::string_view announced = strip_v(announced_version);
  const std::string_view signed_version = strip_v(*field);
  const auto a = parse_semver(signed_version);
  const auto b = parse_semver(announced);
  const bool same = a && b ? *a == *b : signed_version == announced;
  if (same) return {};
  return fail("The update was signed for version " + std::string(signed_version) +
              " but the update endpoint announced version " + std::string(announced) +
              ". The endpoint response may have been tampered with to force installing a "
              "different release.");
}

// The first failing step returns its own error.
Status verify_update(std::span<const std::uint8_t> data, std::string_view signature_base64,
                     std::string_view pubkey_base64, std::string_view announced_version) {
  auto key = decode_public_key(pubkey_base64);
  if (!key) return std::unexpected(key.error());
  auto signature = decode_signature(signature_base64);
  if (!signature) return std::unexpected(signature.error());
  if (auto ok = verify_signature(data, *signature, *key); !ok) return ok;
  return check_signed_version(signature->trusted_comment, announced_version);
}

}  // namespace launcher::updater
