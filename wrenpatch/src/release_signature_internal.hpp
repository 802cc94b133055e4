// The engine's side of signed releases (see wrenpatch/release_signature.hpp): fetching a
// manifest's signature, judging it, and keeping the installed release's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "wrenpatch/error.hpp"
#include "wrenpatch/patcher.hpp"

namespace wrenpatch::detail {

// The signature of the manifest bytes `body` fetched from `manifest_url`, whose digest is `digest`,
// judged by `verify_release`: `<platform>/releases/<digest>.minisig` from any mirror, or, where no
// mirror has it (404: a store published before), `<platform>/latest.json.minisig` beside the
// manifest, from the mirror that served it. When that is
// missing too, or belongs to other bytes, the release is not published yet: an error of the kind
// `Error::Kind::bad_answer` reading "refusing the release <url>: it is not published yet: its
// signature <url of the first> is not there yet". Other refusals are those of `verify_release`;
// other failures carry "fetching <signature url>".
Result<std::string> fetch_release_signature(const Patcher& patcher, std::string_view platform,
                                            const std::string& manifest_url,
                                            std::string_view body, std::string_view digest);

// Judges the signature file `signature` of the manifest bytes `body` fetched from `manifest_url`
// with the patcher's content key, for `platform` and the patcher's product and channel, by the
// patcher's clock, against the installed release's signature in the patcher's game folder (the
// pending one when the record names its release). Changes nothing. Refusals read "refusing the
// release <url>" and why. `mismatched` (when given) is set when the refusal is only that the
// signature does not match the bytes.
Status verify_release(const Patcher& patcher, std::string_view platform,
                      const std::string& manifest_url, std::string_view body,
                      std::string_view signature, bool* mismatched = nullptr);

// Keeps `signature` as the signature of the release being installed: written under a temporary
// name, flushed and renamed onto `.wren/release.minisig.pending`, whose new name is flushed too.
Status keep_pending_signature(const std::filesystem::path& game_dir, std::string_view signature);

// Once the record of the pending signature's release is durable: the pending signature renamed
// onto `.wren/release.minisig`, and the new name flushed.
Status install_pending_signature(const std::filesystem::path& game_dir);

// What an earlier run left: a pending signature of the release that the record names is moved
// into place (that run was cut short after the record), any other is removed (that run failed or
// was cut short before it). Nothing when there is none.
Status settle_pending_signature(const std::filesystem::path& game_dir);

}  // namespace wrenpatch::detail
