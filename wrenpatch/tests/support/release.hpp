// Hand-made releases for the engine tests: files cut into fixed-size chunks, chunk objects and the
// manifest served by a TestServer at the paths a content store uses.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "pack_index.hpp"
#include "test_server.hpp"
#include "wrenpatch/manifest.hpp"

namespace wrenpatch::testing {

struct ReleaseFile {
  std::string path;
  std::string content;
  bool exec = false;
};

// The manifest of `files` (chunks of `chunk_size` bytes, the last one shorter; an empty file has
// none). With a server, every chunk object is put at /chunks/xx/<hash> as a zstd frame.
Manifest make_release(const std::string& version, const std::vector<ReleaseFile>& files,
                      std::size_t chunk_size, TestServer* server = nullptr,
                      const std::string& launch = "");

// Lays out `files` in `game_dir` (executable ones with their bits) with the installed record of
// their release and, when `signature` is not empty, the kept release signature: what a completed
// install leaves. Gives the record.
Manifest install_by_hand(const std::filesystem::path& game_dir,
                         const std::vector<ReleaseFile>& files, std::size_t chunk_size,
                         const std::string& signature = "");

// Puts the manifest at /<platform>/latest.json.
void serve_manifest(TestServer& server, const Manifest& manifest,
                    const std::string& platform = WRENPATCH_PLATFORM_NAME);

// Packs the release's chunk objects (compressed as `make_release` does), each distinct one once in
// manifest order, into packs of at most `pack_size` bytes; serves them at /packs/xx/<digest> and
// their index at /<platform>/packs.idx. Returns the index and the packs' bytes by path.
struct ServedPacks {
  detail::PackIndex index;
  std::map<std::string, std::string> packs;  // "/packs/xx/<digest>" -> bytes
};
ServedPacks serve_packs(TestServer& server, const std::vector<ReleaseFile>& files,
                        std::size_t chunk_size, std::size_t pack_size,
                        const std::string& platform = WRENPATCH_PLATFORM_NAME);

// "/chunks/xx/<hash>": the path of a chunk object on the server.
std::string chunk_path(const std::string& hash);

}  // namespace wrenpatch::testing
