// The update check and the file survey.
//
// The survey tests every manifest file on the process-wide oneTBB pool. A normal start (record
// present, no marker, no repair) costs one metadata query per file; a full check hashes every file
// of the right size, several files at once, each through its own 1 MiB buffer.
#include "wrenpatch/survey.hpp"

#include <blake3.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <unordered_set>
#include <utility>

#include "digest.hpp"
#include "fetched_manifest.hpp"
#include "parallel.hpp"
#include "platform/file.hpp"
#include "platform/thread_exit.hpp"
#include "release_signature_internal.hpp"
#include "store_layout.hpp"
#include "mirrors.hpp"
#include "survey_internal.hpp"
#include "wrenpatch/game_layout.hpp"

namespace wrenpatch {

namespace fs = std::filesystem;

namespace {


// Whole seconds since the Unix epoch, 0 before it.
std::string unix_seconds(const Clock& clock) {
  const auto since_epoch = clock.now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return std::to_string(seconds > 0 ? seconds : 0);
}

std::optional<platform::FileInfo> to_optional(const Result<platform::FileInfo>& info) {
  if (!info) return std::nullopt;
  return *info;
}

using detail::FileCheck;

// Needs no more than the one metadata query the size takes anyway: it gives the bit as well.
void check_exec(FileCheck& check, const FileEntry& entry, const platform::FileInfo& info) {
  check.needs_exec = check.current && entry.exec && !info.executable;
}

}  // namespace

FileCheck detail::check_file(const fs::path& game_dir, const FileEntry& entry,
                             const PathIndex* record, bool full_check,
                             const std::stop_token& stop) {
  FileCheck check;
  const fs::path path = game_path(game_dir, entry.path);
  const auto info = platform::file_info(path);
  if (!info) return check;
  const FileEntry* recorded = record != nullptr ? record->find(entry.path) : nullptr;
  if (full_check) {
    // A file still of its recorded size is hashed even when the new entry's size differs: whether
    // it holds its recorded chunks decides what an update can take from it.
    const bool as_listed = info->size == entry.size;
    const bool as_recorded = recorded != nullptr && info->size == recorded->size;
    if (!as_listed && !as_recorded) return check;
    const auto digest = detail::hash_file(path, stop);
    check.current = as_listed && digest && *digest == entry.hash;
    check.damaged = as_recorded && (!digest || *digest != recorded->hash);
  } else {
    check.current = info->size == entry.size && recorded != nullptr && recorded->hash == entry.hash;
  }
  check_exec(check, entry, *info);
  return check;
}

namespace {

// `check_file` of the normal survey with the files queried when the record was read.
FileCheck check_by_record(const FileEntry& entry, const Manifest& record, const PathIndex& index,
                          const std::vector<std::optional<platform::FileInfo>>& infos) {
  FileCheck check;
  const FileEntry* recorded = index.find(entry.path);
  if (recorded == nullptr || recorded->hash != entry.hash) return check;
  const std::optional<platform::FileInfo>& info = infos[recorded - record.files.data()];
  if (!info) return check;
  check.current = info->size == entry.size;
  check_exec(check, entry, *info);
  return check;
}

// Whether the `chunk.size` bytes at `offset` of `file` hash to `chunk.hash`.
bool holds_chunk(const platform::File& file, const Chunk& chunk, std::uint64_t offset,
                 std::string& buffer) {
  buffer.resize(chunk.size);
  auto done = file.read_full_at(buffer.data(), chunk.size, offset);
  if (!done || *done < chunk.size) return false;
  return detail::blake3_hex(buffer) == chunk.hash;
}

// Calls `take(chunk, offset)` for each chunk of the installed file `entry` (at `path`, of its
// recorded size) that `wanted` accepts. With `verify`, only for those whose bytes there still hash
// to them, and for none when the file cannot be opened.
template <class Wanted, class Take>
void for_each_held_chunk(const fs::path& path, const FileEntry& entry, bool verify,
                         const Wanted& wanted, const Take& take) {
  std::optional<platform::File> file;
  std::string buffer;
  if (verify) {
    auto opened = platform::File::open_read(path);
    if (!opened) return;
    file.emplace(std::move(*opened));
  }
  std::uint64_t offset = 0;
  for (const Chunk& chunk : entry.chunks) {
    if (wanted(chunk) && (!verify || holds_chunk(*file, chunk, offset, buffer))) {
      take(chunk, offset);
    }
    offset += chunk.size;
  }
}

std::unordered_set<std::string_view> path_set(const std::vector<std::string>& paths) {
  return {paths.begin(), paths.end()};
}

// Sum of `packed` over the distinct chunk hashes of the `rebuild` files (a later occurrence of a
// hash giving its size) that no record file on disk holds, as `build_local_chunk_index` of the
// record would find them, without building the index: the needed chunks are collected first, and
// only record files that list one of them still needed have their size queried. With nothing to
// rebuild, nothing is queried. The `damaged` files are read: only the chunks they still hold count
// as on disk.
std::uint64_t bytes_to_download(const fs::path& game_dir, const Manifest& manifest,
                                const std::vector<std::size_t>& rebuild,
                                const std::optional<Manifest>& record,
                                const std::vector<std::optional<platform::FileInfo>>* infos,
                                const std::vector<std::string>& damaged) {
  std::unordered_map<std::string_view, std::uint32_t> needed;
  for (std::size_t i : rebuild) {
    for (const Chunk& chunk : manifest.files[i].chunks) {
      needed.insert_or_assign(chunk.hash, chunk.packed);
    }
  }
  if (record) {
    const auto unsound = path_set(damaged);
    const auto is_needed = [&](const Chunk& chunk) { return needed.contains(chunk.hash); };
    for (std::size_t i = 0; i < record->files.size(); ++i) {
      if (needed.empty()) break;
      const FileEntry& entry = record->files[i];
      if (!std::ranges::any_of(entry.chunks, is_needed)) continue;
      const fs::path path = game_path(game_dir, entry.path);
      const std::optional<platform::FileInfo> info =
          infos != nullptr ? (*infos)[i] : to_optional(platform::file_info(path));
      if (!info || info->size != entry.size) continue;
      for_each_held_chunk(path, entry, unsound.contains(entry.path), is_needed,
                          [&](const Chunk& chunk, std::uint64_t) { needed.erase(chunk.hash); });
    }
  }
  std::uint64_t total = 0;
  for (const auto& [hash, packed] : needed) total += packed;
  return total;
}

}  // namespace

// The survey with the record already read. `count_download` false leaves `download_total` at 0
// (the update check does not use it).
Plan detail::survey_with_record(const Patcher& patcher, const Manifest& manifest,
                                const std::optional<Manifest>& record, bool repair,
                                const ProgressFn& progress, bool count_download,
                                const std::vector<std::optional<platform::FileInfo>>* sizes) {
  const fs::path& game_dir = patcher.game_dir();
  const std::vector<FileEntry>& files = manifest.files;

  const bool full_check = repair || !record || platform::exists(marker_path(game_dir));
  if (sizes != nullptr && (full_check || sizes->size() != record->files.size())) sizes = nullptr;
  std::optional<PathIndex> record_index;
  if (record) record_index.emplace(*record);
  const PathIndex* recorded = record_index ? &*record_index : nullptr;

  std::uint64_t total = 0;
  if (full_check) {
    for (const FileEntry& entry : files) total += entry.size;
  }

  std::vector<FileCheck> checks(files.size());
  if (full_check) {
    std::atomic<std::uint64_t> done{0};
    std::vector<std::size_t> order(files.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
    const std::stop_token& stop = patcher.stop();
    detail::for_each_in_order(order, [&](std::size_t i) {
      // Stopped: the files not yet checked stay "not current".
      if (stop.stop_requested()) return false;
      checks[i] = check_file(game_dir, files[i], recorded, true, stop);
      // A hash cut short by the stop checked nothing: no progress for it.
      if (!checks[i].current && stop.stop_requested()) return false;
      const std::uint64_t now = done.fetch_add(files[i].size) + files[i].size;
      if (progress) progress(Progress{Phase::checking, now, total});
      return true;
    });
  } else {
    detail::for_each_index(files.size(), [&](std::size_t i) {
      checks[i] = sizes != nullptr ? check_by_record(files[i], *record, *recorded, *sizes)
                                   : check_file(game_dir, files[i], recorded, false, {});
    });
  }

  Plan plan;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!checks[i].current) plan.rebuild.push_back(i);
    if (checks[i].needs_exec) plan.make_executable.push_back(i);
    if (checks[i].damaged) plan.damaged.push_back(recorded->find(files[i].path)->path);
  }
  if (record) {
    const PathIndex listed(manifest);
    for (const FileEntry& entry : record->files) {
      if (!listed.find(entry.path)) plan.obsolete.push_back(entry.path);
    }
  }
  if (count_download) {
    plan.download_total =
        bytes_to_download(game_dir, manifest, plan.rebuild, record, sizes, plan.damaged);
  }
  return plan;
}

detail::InstalledState detail::read_installed_state(const fs::path& game_dir, bool repair) {
  InstalledState state;
  state.record = read_installed(game_dir);
  if (!state.record || repair || platform::exists(marker_path(game_dir))) return state;
  const std::vector<FileEntry>& files = state.record->files;
  state.sizes.resize(files.size());
  detail::for_each_index(files.size(), [&](std::size_t i) {
    state.sizes[i] = to_optional(platform::file_info(game_path(game_dir, files[i].path)));
  });
  return state;
}

std::string manifest_url(const Patcher& patcher, std::string_view platform) {
  return patcher.mirrors().url(0, store_layout::manifest(platform));
}

namespace {

// The manifest's bytes, their digest and (with a content key) the signature that vouches for them.
struct ManifestBytes {
  std::string body;
  std::string digest;
  std::string signature;
  // What describes the bytes, when they came whole with validators but could not be kept (no
  // engine folder yet).
  std::optional<detail::KeptManifest> unkept;
};

// The manifest's bytes, from the first mirror or (with a content key, since they are verified) from
// any, and `url` the address that answered. A failed request carries "fetching <url>" (or, from
// several mirrors, "fetching <path> from <n> mirrors"); a failure while reading the body passes on
// unchanged. With a content key the bytes are returned only once their signature vouches for them.
// A kept copy of an earlier fetch from one of those addresses makes the request to that address a
// conditional one; a "not modified" answer has the copy used once it passes the checks again, and
// one that no longer does (its signature refused, say) is dropped for a request of the bytes.
Result<ManifestBytes> get_manifest(const Patcher& patcher, std::string& url,
                                   std::string_view platform) {
  const bool signed_only = !patcher.content_pubkey().empty();
  const MirrorChoice choice = signed_only ? MirrorChoice::any : MirrorChoice::first_only;
  const std::string path = store_layout::manifest(platform);
  const detail::Mirrors& mirrors = patcher.mirrors();
  std::vector<std::string> addresses;
  for (std::size_t i = 0; i < (signed_only ? mirrors.size() : 1); ++i) {
    addresses.push_back(mirrors.url(i, path));
  }
  std::optional<detail::KeptManifest> kept = detail::read_kept_manifest(patcher.game_dir(), addresses);
  if (kept && (kept->validators.empty() || (signed_only && kept->signature.empty()))) {
    kept.reset();
  }
  for (;;) {
    using Answered = std::pair<std::string, ConditionalAnswer>;
    auto answer = mirrors.route(
        path, choice, [&](const std::string& target, std::size_t) -> Result<Answered> {
          const bool ours = kept && kept->url == target;
          auto got = patcher.get_if_changed(target, {{"t", unix_seconds(patcher.clock())}},
                                            store_limits::kMaxManifestBytes,
                                            ours ? kept->validators : Validators{});
          if (!got) return std::unexpected(std::move(got.error()));
          return Answered{target, std::move(*got)};
        });
    if (!answer) {
      if (answer.error().kind() == Error::Kind::body_read) {
        return std::unexpected(std::move(answer.error()));
      }
      return std::unexpected(std::move(answer.error()).context("fetching " +
                                                               patcher.where(path, choice)));
    }
    url = std::move(answer->first);
    ConditionalAnswer& got_answer = answer->second;
    // (A 304 without a copy asked about fails in `get_if_changed`.)
    if (got_answer.not_modified && kept && kept->url == url) {
      if (signed_only && !detail::verify_release(patcher, platform, url, kept->body,
                                                 kept->signature)) {
        kept.reset();
        continue;
      }
      return ManifestBytes{std::move(kept->body), std::move(kept->digest),
                           std::move(kept->signature), std::nullopt};
    }
    ManifestBytes got{std::move(got_answer.body), {}, {}, std::nullopt};
    got.digest = detail::blake3_hex(got.body);
    if (signed_only) {
      auto signature =
          detail::fetch_release_signature(patcher, platform, url, got.body, got.digest);
      if (!signature) return std::unexpected(std::move(signature.error()));
      got.signature = std::move(*signature);
    }
    if (!got_answer.validators.empty()) {
      detail::KeptManifest about{url, std::move(got_answer.validators), got.digest, got.signature,
                                 {}};
      if (!detail::keep_manifest(patcher.game_dir(), about, got.body)) got.unkept = std::move(about);
    }
    return got;
  }
}

// The manifest in `body` (released once read), or the parse failure under "parsing <url>".
Result<Manifest> parse_body(std::string body, const std::string& url, bool keep_chunks) {
  auto manifest = parse_manifest_buffer(body, keep_chunks);
  std::string().swap(body);
  if (!manifest) {
    return std::unexpected(
        std::move(manifest.error()).context("parsing " + url).set_kind(Error::Kind::bad_answer));
  }
  return manifest;
}

}  // namespace

Result<Manifest> fetch_manifest(const Patcher& patcher, std::string_view platform) {
  auto fetched = detail::fetch_signed_manifest(patcher, platform);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return std::move(fetched->manifest);
}

Result<detail::SignedManifest> detail::fetch_signed_manifest(const Patcher& patcher,
                                                             std::string_view platform) {
  std::string url = manifest_url(patcher, platform);
  auto bytes = get_manifest(patcher, url, platform);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto manifest = parse_body(std::move(bytes->body), url, true);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return SignedManifest{std::move(*manifest), std::move(bytes->signature),
                        std::move(bytes->digest), std::move(bytes->unkept)};
}

CheckStatus check(const Patcher& patcher, std::string_view platform, const ProgressFn& progress) {
  // The record is read on the pool while this thread waits for the manifest's bytes, and the
  // manifest is parsed only once the record is, so that a large game's two parses never hold
  // memory at the same time. Neither document keeps its chunk lists: the check compares files.
  std::optional<Manifest> record;
  const auto read_record = [&] {
    PassOrder::task_begins();
    record = read_installed(patcher.game_dir(), /*keep_chunks=*/false);
    PassOrder::task_ends();
  };
  tbb::task_group reading;
  PassOrder::pass_begins();
  reading.run(read_record);
  std::string url = manifest_url(patcher, platform);
  auto body = get_manifest(patcher, url, platform);
  reading.wait();
  PassOrder::pass_ended();

  CheckStatus status;
  if (record) status.installed = record->version;
  if (!body) {
    status.server_error = body.error().kind() == Error::Kind::bad_answer;
    status.problem = body.error().to_string();
    return status;
  }
  auto manifest = parse_body(std::move(body->body), url, /*keep_chunks=*/false);
  if (!manifest) {
    status.server_error = manifest.error().kind() == Error::Kind::bad_answer;
    status.problem = manifest.error().to_string();
    return status;
  }
  status.online = true;
  status.available = manifest->version;
  // An update was interrupted: only an update can finish it (and remove the marker), so one is
  // needed whatever the files hold. Hashing the whole game here would find nothing more.
  if (platform::exists(marker_path(patcher.game_dir()))) {
    status.needs_update = true;
    return status;
  }
  status.needs_update =
      !detail::survey_with_record(patcher, *manifest, record, false, progress, false).empty();
  return status;
}

Plan survey(const Patcher& patcher, const Manifest& manifest, bool repair,
            const ProgressFn& progress) {
  return detail::survey_with_record(patcher, manifest, read_installed(patcher.game_dir()), repair,
                                    progress, true);
}

LocalChunkIndex build_local_chunk_index(const fs::path& game_dir,
                                        const std::optional<Manifest>& record,
                                        const std::function<bool(const std::string&)>& wanted,
                                        const std::vector<std::string>& damaged) {
  LocalChunkIndex index;
  if (!record) return index;
  const auto unsound = path_set(damaged);
  const auto is_wanted = [&](const Chunk& chunk) { return !wanted || wanted(chunk.hash); };
  for (const FileEntry& entry : record->files) {
    if (!std::ranges::any_of(entry.chunks, is_wanted)) continue;
    fs::path path = game_path(game_dir, entry.path);
    const auto size = platform::file_size(path);
    if (!size || *size != entry.size) continue;
    const auto file = static_cast<std::uint32_t>(index.files.size());
    bool used = false;
    // A chunk another file already gives is not read back again.
    const auto not_yet = [&](const Chunk& chunk) {
      return is_wanted(chunk) && !index.chunks.contains(chunk.hash);
    };
    for_each_held_chunk(
        path, entry, unsound.contains(entry.path), not_yet,
        [&](const Chunk& chunk, std::uint64_t offset) {
          used |= index.chunks.try_emplace(chunk.hash, LocalChunk{file, chunk.size, offset}).second;
        });
    if (used) index.files.push_back(std::move(path));
  }
  return index;
}

}  // namespace wrenpatch
