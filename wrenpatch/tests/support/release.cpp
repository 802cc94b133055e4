#include "release.hpp"

#include "test_util.hpp"

namespace wrenpatch::testing {

std::string chunk_path(const std::string& hash) {
  return "/chunks/" + hash.substr(0, 2) + "/" + hash;
}

Manifest make_release(const std::string& version, const std::vector<ReleaseFile>& files,
                      std::size_t chunk_size, TestServer* server, const std::string& launch) {
  Manifest manifest{
      version, "linux", launch.empty() && !files.empty() ? files[0].path : launch, {}};
  for (const auto& file : files) {
    FileEntry entry{file.path, file.content.size(), blake3_hex(file.content), file.exec, {}};
    for (std::size_t offset = 0; offset < file.content.size(); offset += chunk_size) {
      std::string_view bytes = std::string_view(file.content).substr(offset, chunk_size);
      std::string packed = zstd_compress(bytes);
      Chunk chunk{blake3_hex(bytes), static_cast<std::uint32_t>(bytes.size()),
                  static_cast<std::uint32_t>(packed.size())};
      if (server) server->put(chunk_path(chunk.hash), std::move(packed));
      entry.chunks.push_back(std::move(chunk));
    }
    manifest.files.push_back(std::move(entry));
  }
  return manifest;
}

void serve_manifest(TestServer& server, const Manifest& manifest, const std::string& platform) {
  server.put("/" + platform + "/latest.json", serialize_manifest(manifest));
}

}  // namespace wrenpatch::testing
