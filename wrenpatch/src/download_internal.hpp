// The chunk download as the engine's own steps use it: with the pack index given by the caller,
// so that it can be fetched while other work goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pack_index.hpp"
#include "download.hpp"

namespace wrenpatch::detail {

// The pack index at the store path (from any mirror), or nothing when it cannot be had or read:
// the single objects serve then. Setting `*cancel` abandons the fetch (nothing is returned).
std::optional<PackIndex> fetch_pack_index(const Patcher& patcher, const std::string& path,
                                          const std::atomic<bool>* cancel = nullptr);

// The pack index of the manifest whose bytes have the digest `digest`:
// `<base>/<platform>/releases/<digest>.packs.zst`, one zstd frame that states its unpacked size
// (at most store_limits::kMaxPackIndexBytes). Where that is missing (404: a store published
// before), `<base>/<platform>/packs.idx`. Nothing when it cannot be had, unpacked or read: the
// single objects serve then. Setting `*cancel` abandons the fetch (nothing is returned).
std::optional<PackIndex> fetch_release_pack_index(const Patcher& patcher,
                                                  std::string_view platform,
                                                  std::string_view digest,
                                                  const std::atomic<bool>* cancel = nullptr);

// The bytes of the one zstd frame `frame`, or nothing when it is not exactly one frame, does not
// state its unpacked size, states more than store_limits::kMaxPackIndexBytes, or does not unpack
// to that size.
std::optional<std::string> unpack_pack_index(std::string_view frame);

// Where the download takes its pack index from, called once when the network is needed. An empty
// source means no index: every chunk comes from its own object.
using PackIndexSource = std::function<std::optional<PackIndex>()>;

// Called with a staged file's position once every chunk place in it has been written (or found
// staged already), on the worker that finished it; never for a file without chunk places.
using FileWritten = std::function<void(std::uint32_t file)>;

// `download_chunks` with the index from `pack_index`, so that a caller can fetch it while it does
// other work. With `fresh_staging` the staged files are the caller's new ones, not yet made unless
// empty: nothing is looked for in them, and each is created by its first write. `file_written`,
// when given, hears of each staged file as soon as it is complete.
Status download_chunks_with(const Patcher& patcher, std::span<const std::filesystem::path> staged,
                            const NeededChunks& needed, const LocalChunkIndex& local,
                            std::uint64_t download_total, const ProgressFn& progress,
                            const PackIndexSource& pack_index, bool fresh_staging = false,
                            const FileWritten& file_written = {});

}  // namespace wrenpatch::detail
