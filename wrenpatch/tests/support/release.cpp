#include "release.hpp"

#include <set>

#include "test_util.hpp"

namespace wrenpatch::testing {

std::string chunk_path(const std::string& hash) {
  return "/chunks/" + hash.substr(0, 2) + "/" + hash;
}

Manifest make_release(const std::string& version, const std::vector<ReleaseFile>& files,
                      std::size_t chunk_size, TestServer* server, const std::string& launch) {
  Manifest manifest{
      version, "linux", launch.empty() && !files.empty() ? files[0].path : launch, {}, {}};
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

Manifest install_by_hand(const std::filesystem::path& game_dir,
                         const std::vector<ReleaseFile>& files, std::size_t chunk_size,
                         const std::string& signature) {
  Manifest manifest = make_release("1.0", files, chunk_size);
  for (const auto& file : files) {
    const std::filesystem::path path = game_path(game_dir, file.path);
    write_file(path, file.content);
    if (file.exec) {
      std::filesystem::permissions(path, std::filesystem::perms::owner_exec,
                                   std::filesystem::perm_options::add);
    }
  }
  std::filesystem::create_directories(engine_dir(game_dir));
  if (!signature.empty()) write_file(release_signature_path(game_dir), signature);
  write_file(installed_path(game_dir), serialize_manifest(manifest));
  return manifest;
}

ServedPacks serve_packs(TestServer& server, const std::vector<ReleaseFile>& files,
                        std::size_t chunk_size, std::size_t pack_size,
                        const std::string& platform) {
  ServedPacks served;
  std::set<std::string> seen;
  std::string pack;
  auto close_pack = [&] {
    if (pack.empty()) return;
    detail::PackFile file;
    detail::from_hex(blake3_hex(pack), file.digest);
    file.size = pack.size();
    served.index.packs.push_back(file);
    const std::string path = "/" + detail::pack_path(file.digest);
    server.put(path, pack);
    // The pack is moved only after its hash, size and served copy have been taken from it.
    served.packs[path] = std::move(pack);
    pack.clear();
  };
  for (const auto& file : files) {
    for (std::size_t offset = 0; offset < file.content.size(); offset += chunk_size) {
      std::string_view bytes = std::string_view(file.content).substr(offset, chunk_size);
      const std::string hash = blake3_hex(bytes);
      if (!seen.insert(hash).second) continue;
      const std::string object = zstd_compress(bytes);
      // With a pack size of 100, objects of 60, 30 and 20 bytes land at offsets 0 and 60 of pack 0
      // and offset 0 of pack 1. An object larger than the limit still gets a pack to itself.
      if (!pack.empty() && pack.size() + object.size() > pack_size) close_pack();
      detail::PackEntry entry;
      detail::from_hex(hash, entry.chunk);
      // The open pack is not in the list yet, so the list's size is the index it will get when
      // closed. This holds only after the possible close above.
      entry.pack = static_cast<std::uint32_t>(served.index.packs.size());
      entry.offset = pack.size();
      entry.length = static_cast<std::uint32_t>(object.size());
      served.index.entries.push_back(entry);
      pack += object;
    }
  }
  // The last pack is still open here and must be listed before the index is serialized, or its
  // entries would point past the list.
  close_pack();
  server.put("/" + platform + "/packs.idx", detail::serialize_pack_index(served.index));
  return served;
}

void serve_manifest(TestServer& server, const Manifest& manifest, const std::string& platform) {
  server.put("/" + platform + "/latest.json", serialize_manifest(manifest));
}

}  // namespace wrenpatch::testing
