// Lookups over a manifest: entries by path, one at a time or through an index, and sizes summed.
#include "wrenpatch/manifest.hpp"

#include <algorithm>
#include <span>
#include <string_view>

namespace wrenpatch {

std::uint64_t total_size(const Manifest& manifest, std::span<const std::size_t> indices) {
  std::uint64_t total = 0;
  for (std::size_t index : indices) total += manifest.files[index].size;
  return total;
}

const FileEntry* find_file(const Manifest& manifest, std::string_view path) {
  for (const FileEntry& file : manifest.files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

PathIndex::PathIndex(const Manifest& manifest) : manifest_(&manifest) {
  // Publishers list paths in byte order; such a list is searched as it is, without a table.
  const auto& files = manifest.files;
  sorted_ =
      std::adjacent_find(files.begin(), files.end(), [](const FileEntry& a, const FileEntry& b) {
        return !(a.path < b.path);
      }) == files.end();
  if (sorted_) return;
  by_path_.reserve(manifest.files.size());
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    by_path_.try_emplace(manifest.files[i].path, i);
  }
}

const FileEntry* PathIndex::find(std::string_view path) const {
  if (sorted_) {
    const auto& files = manifest_->files;
    const auto it =
        std::lower_bound(files.begin(), files.end(), path,
                         [](const FileEntry& entry, std::string_view p) { return entry.path < p; });
    return it != files.end() && it->path == path ? &*it : nullptr;
  }
  const auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : &manifest_->files[it->second];
}

}  // namespace wrenpatch
