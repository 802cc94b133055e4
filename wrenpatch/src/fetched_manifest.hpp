// The copy of the release manifest last fetched, kept in the engine folder (`.wren/fetched.json`
// and `.wren/fetched.meta`, see wrenpatch/game_layout.hpp) so that the next fetch can be a
// conditional request: a server that answers "not modified" has the kept bytes used, and a start
// with nothing new moves no manifest at all, nor does an update right after a check.
//
// The copy is a cache and never trusted: it is used only for the same manifest address, only when
// its bytes still have the digest it was kept with, and (with a content key) only when its kept
// signature still passes every check of a freshly fetched one. Anything else, a copy missing,
// damaged, half-written by two fetches at once or left by another store, makes the fetch an
// unconditional one.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wrenpatch/patcher.hpp"

namespace wrenpatch::detail {

struct KeptManifest {
  std::string url;  // the manifest's address, without the query
  Validators validators;
  std::string digest;     // blake3_hex of `body`
  std::string signature;  // the signature file that vouched for `body`; "" without a key
  std::string body;
};

// The kept copy of the manifest, when it was fetched from one of `urls` (the manifest's addresses
// on the mirrors that may serve it); nothing when there is none for those addresses, it cannot be
// read, or its bytes do not have the digest it was kept with.
std::optional<KeptManifest> read_kept_manifest(const std::filesystem::path& game_dir,
                                               std::span<const std::string> urls);

// Keeps the manifest bytes `body`, described by `kept` (whose own `body` is not used), in the
// engine folder when there is one (a real folder, not a link): the bytes first, then what describes
// them, each written under a draft name, flushed and renamed into place. Failures are ignored: a
// folder that cannot be written to only loses the saving. True when both were written.
bool keep_manifest(const std::filesystem::path& game_dir, const KeptManifest& kept,
                   std::string_view body);

}  // namespace wrenpatch::detail
