// The engine's side of signed releases (see wrenpatch/release_signature.hpp): fetching a
// manifest's signature, judging it, and keeping the installed release's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "wrenpatch/error.hpp"
#include "wrenpatch/patcher.hpp"

namespace wrenpatch::detail {

// GETs `<base>/<platform>/latest.json.minisig`. A server without one (404) is a refusal of the
// release at `manifest_url`; other failures carry "fetching <signature url>".
Result<std::string> fetch_release_signature(const Patcher& patcher, std::string_view platform,
                                            const std::string& manifest_url);

// Judges the signature file `signature` of the manifest bytes `body` fetched from `manifest_url`
// with the patcher's content key, for `platform`, against the installed release's signature in
// the patcher's game folder. Refusals read "refusing the release <url>" and why. `mismatched`
// (when given) is set when the refusal is only that the signature does not match the bytes,
// which is also what a reader sees while a publish is replacing both.
Status verify_release(const Patcher& patcher, std::string_view platform,
                      const std::string& manifest_url, std::string_view body,
                      std::string_view signature, bool* mismatched = nullptr);

// Keeps `signature` as the installed release's: written under a temporary name, flushed and
// renamed onto `.wren/release.minisig`, whose new name is flushed too.
Status keep_release_signature(const std::filesystem::path& game_dir, std::string_view signature);

}  // namespace wrenpatch::detail
