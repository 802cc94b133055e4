#include "packs.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "digest.hpp"
#include "platform/file.hpp"
#include "store_layout.hpp"
#include "store_limits.hpp"

namespace wrenpatch::publisher {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> with_context(Error error, std::string outer) {
  return std::unexpected(std::move(error).context(std::move(outer)));
}

// Lets a map keyed by std::string be searched with a std::string_view, without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace

PackPlan plan_packs(std::span<const ReleaseObject> objects, const detail::PackIndex& previous,
                    const std::vector<bool>& usable) {
  // Where the usable previous packs hold objects (an object listed twice: its first entry).
  std::unordered_map<std::string, const detail::PackEntry*, TextHash, std::equal_to<>> held;
  for (const detail::PackEntry& entry : previous.entries) {
    if (entry.pack < usable.size() && usable[entry.pack]) {
      held.emplace(detail::to_hex(entry.chunk.data()), &entry);
    }
  }

  // The release's small objects in manifest order, each once.
  std::unordered_set<std::string_view> seen;
  std::vector<const detail::PackEntry*> kept;
  std::vector<const ReleaseObject*> fresh;
  for (const ReleaseObject& chunk : objects) {
    if (chunk.packed == 0 || chunk.packed > kPackableObject) continue;
    if (!seen.insert(chunk.hash).second) continue;
    if (auto it = held.find(chunk.hash); it != held.end()) {
      kept.push_back(it->second);
    } else {
      fresh.push_back(&chunk);
    }
  }

  PackPlan plan;
  // Previous packs that no kept entry uses are left out; the others keep their order.
  std::vector<std::uint32_t> number(previous.packs.size(), 0);
  std::vector<bool> used(previous.packs.size(), false);
  for (const detail::PackEntry* entry : kept) used[entry->pack] = true;
  for (std::size_t i = 0; i < previous.packs.size(); ++i) {
    if (!used[i]) continue;
    number[i] = static_cast<std::uint32_t>(plan.index.packs.size());
    plan.index.packs.push_back(previous.packs[i]);
  }
  for (const detail::PackEntry* entry : kept) {
    plan.index.entries.push_back(*entry);
    plan.index.entries.back().pack = number[entry->pack];
  }

  plan.first_new = plan.index.packs.size();
  std::size_t next = 0;
  while (next < fresh.size()) {
    detail::PackFile pack;
    const auto pack_number = static_cast<std::uint32_t>(plan.index.packs.size());
    std::vector<std::size_t>& members = plan.new_packs.emplace_back();
    while (next < fresh.size() &&
           (pack.size == 0 || pack.size + fresh[next]->packed <= kPackTarget)) {
      const ReleaseObject& chunk = *fresh[next];
      detail::PackEntry entry;
      detail::from_hex(chunk.hash, entry.chunk);
      entry.pack = pack_number;
      entry.offset = pack.size;
      entry.length = chunk.packed;
      members.push_back(plan.index.entries.size());
      plan.index.entries.push_back(entry);
      pack.size += chunk.packed;
      ++next;
    }
    plan.index.packs.push_back(pack);
  }
  return plan;
}

namespace {

// Writes one planned pack, its objects back to back while its digest is computed, and renames it
// to its name; gives its digest.
Result<detail::Digest> write_pack(const fs::path& store, const PackPlan& plan,
                                  const std::vector<std::size_t>& members,
                                  const ObjectBytes& objects, const fs::path& temp) {
  if (auto made = platform::create_dirs(temp.parent_path()); !made) {
    return with_context(made.error(), "writing " + temp.parent_path().string());
  }
  auto out = platform::File::create_truncate(temp);
  if (!out) return with_context(out.error(), "writing " + temp.string());
  blake3_hasher hasher;
  detail::hasher_init(hasher);
  auto fill = [&]() -> Status {
    for (std::size_t member : members) {
      const detail::PackEntry& entry = plan.index.entries[member];
      const std::string hash = detail::to_hex(entry.chunk.data());
      std::string_view bytes;
      std::string read;
      if (auto it = objects.find(hash); it != objects.end()) {
        bytes = it->second;
      } else {
        const fs::path object = store / store_layout::chunk_object(hash);
        auto file = platform::read_file(object);
        if (!file) return with_context(file.error(), "reading chunk object " + object.string());
        read = std::move(*file);
        bytes = read;
      }
      if (bytes.size() != entry.length) {
        return fail("chunk object " + (store / store_layout::chunk_object(hash)).string() +
                    " changed while being packed");
      }
      if (auto w = out->write_all(bytes.data(), bytes.size()); !w) return w;
      blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    }
    if (auto synced = out->sync(); !synced) return synced;
    return out->close();
  };
  if (auto filled = fill(); !filled) {
    (void)platform::remove_file(temp);
    return with_context(filled.error(), "writing " + temp.string());
  }
  detail::Digest digest;
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  const fs::path final_path = store / detail::pack_path(digest);
  const std::string context = "writing pack " + final_path.string();
  if (auto made = platform::create_dirs(final_path.parent_path()); !made) {
    (void)platform::remove_file(temp);
    return with_context(made.error(), context);
  }
  if (auto renamed = platform::rename_replace(temp, final_path); !renamed) {
    (void)platform::remove_file(temp);
    return with_context(renamed.error(), context);
  }
  if (auto synced = platform::sync_dir(final_path.parent_path()); !synced) {
    return with_context(synced.error(), context);
  }
  return digest;
}

}  // namespace

Result<std::string> write_packs(const fs::path& store, const std::string& platform,
                                std::span<const ReleaseObject> release, const ObjectBytes& objects,
                                const std::string& temp_tag, const PackProgressFn& progress) {
  const fs::path index_path = store / store_layout::pack_index(platform);

  // The previous release's index, and which of its packs are still there whole.
  detail::PackIndex previous;
  std::vector<bool> usable;
  if (auto bytes = platform::read_file(index_path)) {
    if (auto old = detail::parse_pack_index(*bytes)) {
      previous = std::move(*old);
      for (const detail::PackFile& pack : previous.packs) {
        auto size = platform::file_size(store / detail::pack_path(pack.digest));
        usable.push_back(size && *size == pack.size);
      }
    }
  }

  PackPlan plan = plan_packs(release, previous, usable);
  // The index is as long with the new packs' digests as with the placeholders it has now.
  if (const std::uint64_t bytes = detail::serialize_pack_index(plan.index).size();
      bytes > store_limits::kMaxPackIndexBytes) {
    return fail("the pack index of this release would be " + std::to_string(bytes >> 20) +
                " MiB (" + std::to_string(plan.index.entries.size()) + " small chunks); clients " +
                "accept at most " + std::to_string(store_limits::kMaxPackIndexBytes >> 20) +
                " MiB: publish with a larger --chunk-size");
  }
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < plan.new_packs.size(); ++k) {
    total += plan.index.packs[plan.first_new + k].size;
  }
  std::uint64_t done = 0;
  if (progress) progress(done, total);
  for (std::size_t k = 0; k < plan.new_packs.size(); ++k) {
    const fs::path temp =
        store / store_layout::kPacksFolder / ("." + temp_tag + "-" + std::to_string(k) + ".tmp");
    auto digest = write_pack(store, plan, plan.new_packs[k], objects, temp);
    if (!digest) return std::unexpected(std::move(digest.error()));
    plan.index.packs[plan.first_new + k].digest = *digest;
    done += plan.index.packs[plan.first_new + k].size;
    if (progress) progress(done, total);
  }

  // A new pack's name is durable (its folder was flushed), but its folder may be new as well, and
  // so may the packs folder: their names must be on the disk before an index names the pack.
  if (!plan.new_packs.empty()) {
    const fs::path packs = store / store_layout::kPacksFolder;
    for (const fs::path& dir : {packs, store}) {
      if (auto synced = platform::sync_dir(dir); !synced) {
        return with_context(synced.error(), "flushing " + dir.string());
      }
    }
  }

  return detail::serialize_pack_index(plan.index);
}

}  // namespace wrenpatch::publisher
