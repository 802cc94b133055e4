// Moving an installed game between folders, and settling a move that ended part-way
// (wrenpatch/move.hpp).
#include "wrenpatch/move.hpp"

#include <blake3.h>
#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "digest.hpp"
#include "parallel.hpp"
#include "platform/file.hpp"
#include "space_needed.hpp"
#include "wrenpatch/game_layout.hpp"
#include "wrenpatch/manifest.hpp"

namespace wrenpatch {

namespace {

namespace fs = std::filesystem;
using platform::Kind;

// What one copying thread reads and writes at once.
constexpr std::size_t kPiece = std::size_t{4} << 20;

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// An absolute, lexically normal path without a trailing separator.
fs::path normal(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) out = path;
  out = out.lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) {
    out = out.parent_path();
  }
  return out;
}

// The path as the system resolves it (links on the way followed, as far as it exists), for
// telling whether one folder lies inside the other.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? normal(path) : normal(out);
}

// Whether `inner` is `outer` or lies below it.
bool within(const fs::path& inner, const fs::path& outer) {
  auto at = inner.begin();
  for (const auto& part : outer) {
    if (at == inner.end() || *at != part) return false;
    ++at;
  }
  return true;
}

// The installed record of a game folder: its bytes, as the move copies them, and what they list.
struct Record {
  std::string text;
  Manifest manifest;
};

std::optional<Record> read_record(const fs::path& game_dir) {
  auto text = platform::read_file(installed_path(game_dir), kParsePadding);
  if (!text) return std::nullopt;
  auto manifest = parse_manifest_buffer(*text, /*keep_chunks=*/false);
  if (!manifest) return std::nullopt;
  return Record{std::move(*text), std::move(*manifest)};
}

// The folders on the way to a manifest path, outermost first ("a", "a/b" for "a/b/c").
std::vector<std::string> folders_of(std::string_view rel) {
  std::vector<std::string> out;
  for (std::size_t at = rel.find('/'); at != std::string_view::npos; at = rel.find('/', at + 1)) {
    out.emplace_back(rel.substr(0, at));
  }
  return out;
}

// Every folder that a record's files lie in, deepest first.
std::vector<std::string> record_folders(const Manifest& manifest) {
  std::set<std::string> all;
  for (const FileEntry& entry : manifest.files) {
    for (auto& folder : folders_of(entry.path)) all.insert(std::move(folder));
  }
  std::vector<std::string> out(all.begin(), all.end());
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  return out;
}

// Makes the removal of `paths` durable: each one whose folder is still there stands for its
// removal (a folder removed with its parent goes with that one).
Status flush_removals(const std::vector<fs::path>& paths) {
  std::vector<fs::path> still;
  for (const auto& path : paths) {
    if (platform::kind_of(path.parent_path()) == Kind::folder) still.push_back(path);
  }
  return platform::flush_to_disk(still);
}

// Removes from `dir` what an installation that `manifest` describes puts there: first the engine
// folder (durably, so that from then on `dir` never looks like it holds the game), then the listed
// files, then the folders this leaves empty, and `dir` itself when `with_root` and it is empty.
// Nothing behind a link is touched: a listed path that passes through anything but real folders is
// left alone. Every removal is tried; the first failure is given, after the removals that worked
// are made durable.
Status remove_installation(const fs::path& dir, const Manifest* manifest, bool with_root) {
  std::optional<Error> first;
  const auto note = [&](Error error, const fs::path& path) {
    if (!first) first = std::move(error).context("removing " + utf8(path));
  };
  const fs::path engine = engine_dir(dir);
  const Kind engine_kind = platform::kind_of(engine);
  if (engine_kind != Kind::none) {
    auto removed =
        engine_kind == Kind::folder ? platform::remove_tree(engine) : platform::remove_file(engine);
    if (removed) removed = flush_removals({engine});
    if (!removed) {
      // Without this the game's files must stay: the folder may still look like it holds the game.
      note(std::move(removed.error()), engine);
      return std::unexpected(std::move(*first));
    }
  }
  std::vector<fs::path> gone;
  if (manifest != nullptr) {
    std::set<std::string> real;
    for (const FileEntry& entry : manifest->files) {
      bool plain = true;
      for (const auto& folder : folders_of(entry.path)) {
        if (real.contains(folder)) continue;
        if (platform::kind_of(game_path(dir, folder)) != Kind::folder) {
          plain = false;
          break;
        }
        real.insert(folder);
      }
      if (!plain) continue;
      const fs::path path = game_path(dir, entry.path);
      const Kind kind = platform::kind_of(path);
      if (kind == Kind::none || kind == Kind::folder) continue;
      if (auto removed = platform::remove_file(path); !removed) {
        note(std::move(removed.error()), path);
      } else {
        gone.push_back(path);
      }
    }
    for (const auto& folder : record_folders(*manifest)) {
      if (!real.contains(folder)) continue;
      const fs::path path = game_path(dir, folder);
      if (platform::remove_empty_folder(path)) gone.push_back(path);
    }
  }
  if (with_root && platform::remove_empty_folder(dir)) gone.push_back(dir);
  if (auto flushed = flush_removals(gone); !flushed && !first) {
    first = std::move(flushed.error()).context("making the removals in " + utf8(dir) + " durable");
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// The folders from `path` up to the first one that exists, innermost first: what creating `path`
// makes.
std::vector<fs::path> missing_folders(const fs::path& path) {
  std::vector<fs::path> out;
  for (fs::path at = path; !at.empty() && !platform::exists(at); at = at.parent_path()) {
    out.push_back(at);
    if (at == at.parent_path()) break;
  }
  return out;
}

// Removes the folders a move created (innermost first) while they are empty.
void remove_created(const std::vector<fs::path>& created) {
  std::vector<fs::path> gone;
  for (const auto& folder : created) {
    if (platform::kind_of(folder) == Kind::none) continue;
    if (!platform::remove_empty_folder(folder)) break;
    gone.push_back(folder);
  }
  (void)flush_removals(gone);
}

// Takes away what a move made in `to`: the installation, then the folders it created.
void undo_target(const fs::path& to, const Manifest& manifest,
                 const std::vector<fs::path>& created) {
  (void)remove_installation(to, &manifest, /*with_root=*/false);
  remove_created(created);
}

// Why a move cannot start, as one sentence for the player; nothing when it can.
std::optional<std::string> refusal(const fs::path& from, const fs::path& to) {
  const fs::path old_place = resolved(from);
  const fs::path new_place = resolved(to);
  if (old_place == new_place) return "The game is already in that folder.";
  if (within(new_place, old_place)) return "The game cannot move into a folder inside its own.";
  if (within(old_place, new_place)) {
    return "The game cannot move into a folder that holds its current one.";
  }
  switch (platform::kind_of(to)) {
    case Kind::none:
      return std::nullopt;
    case Kind::folder: {
      std::error_code ec;
      const bool empty = fs::directory_iterator(to, ec) == fs::directory_iterator();
      if (ec) return "The folder " + utf8(to) + " cannot be read: " + ec.message() + ".";
      if (empty) return std::nullopt;
      return "The game can only move to an empty folder.";
    }
    default:
      return "The game can only move to an empty folder.";
  }
}

// The first listed file that a copy cannot take as it is: missing, not a plain file, or behind a
// link. A sentence for the player, or nothing.
std::optional<std::string> unmovable(const fs::path& from, const Manifest& manifest) {
  std::set<std::string> real;
  for (const FileEntry& entry : manifest.files) {
    for (const auto& folder : folders_of(entry.path)) {
      if (real.contains(folder)) continue;
      const Kind kind = platform::kind_of(game_path(from, folder));
      if (kind == Kind::link) {
        return "The game's folder " + folder +
               " is a link to another place; move its files back into the game folder before "
               "moving the game.";
      }
      if (kind != Kind::folder) {
        return entry.path + " is missing; repair the game before moving it.";
      }
      real.insert(folder);
    }
    const Kind kind = platform::kind_of(game_path(from, entry.path));
    if (kind == Kind::link) {
      return "The game's file " + entry.path +
             " is a link to another place; repair the game before moving it.";
    }
    if (kind != Kind::file) return entry.path + " is missing; repair the game before moving it.";
  }
  return std::nullopt;
}

struct CopyState {
  std::uint64_t total = 0;
  std::atomic<std::uint64_t> done{0};
  const ProgressFn& progress;
  const std::stop_token& stop;
};

// Copies one listed file, hashing what it reads; the bytes must be the recorded ones.
Status copy_file(const fs::path& source, const fs::path& target, const FileEntry& entry,
                 char* buffer, CopyState& state) {
  auto in = platform::File::open_read(source);
  if (!in) return std::unexpected(std::move(in.error()).context("reading " + utf8(source)));
  in->advise_sequential();
  auto out = platform::File::open_create(target);
  if (!out) return std::unexpected(std::move(out.error()).context("creating " + utf8(target)));
  blake3_hasher hasher;
  detail::hasher_init(hasher);
  std::uint64_t copied = 0;
  for (;;) {
    if (state.stop.stop_requested()) return std::unexpected(Error::stopped());
    auto n = in->read_full(buffer, kPiece);
    if (!n) return std::unexpected(std::move(n.error()).context("reading " + utf8(source)));
    if (*n == 0) break;
    blake3_hasher_update(&hasher, buffer, *n);
    if (auto written = out->write_all(buffer, *n); !written) {
      return std::unexpected(std::move(written.error()).context("writing " + utf8(target)));
    }
    out->start_writeback(copied, *n);
    copied += *n;
    const std::uint64_t now = state.done.fetch_add(*n, std::memory_order_relaxed) + *n;
    if (state.progress) state.progress({Phase::moving, now, state.total});
    if (*n < kPiece) break;
  }
  if (copied != entry.size || detail::finish_hex(hasher) != entry.hash) {
    return fail(entry.path +
                " is not as the installed release has it; repair the game before "
                "moving it.");
  }
  if (entry.exec) {
    if (auto made = platform::set_executable(target); !made) {
      return std::unexpected(std::move(made.error()).context("writing " + utf8(target)));
    }
  }
  if (auto closed = out->close(); !closed) {
    return std::unexpected(std::move(closed.error()).context("writing " + utf8(target)));
  }
  return {};
}

// Copies every listed file into `to`, then the engine's record of the release, last and durably.
Status copy_installation(const fs::path& from, const fs::path& to, const Record& record,
                         const ProgressFn& progress, const std::stop_token& stop) {
  const Manifest& manifest = record.manifest;
  if (auto made = platform::create_dirs(to); !made) {
    return std::unexpected(std::move(made.error()).context("creating " + utf8(to)));
  }
  for (const auto& folder : record_folders(manifest)) {
    const fs::path path = game_path(to, folder);
    if (auto made = platform::create_dirs(path); !made) {
      return std::unexpected(std::move(made.error()).context("creating " + utf8(path)));
    }
  }

  CopyState state{0, {0}, progress, stop};
  std::vector<std::size_t> order(manifest.files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (const FileEntry& entry : manifest.files) state.total += entry.size;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return manifest.files[a].size > manifest.files[b].size;
  });
  if (progress) progress({Phase::moving, 0, state.total});

  // One buffer for each thread that takes part, freed when the pass is over.
  tbb::enumerable_thread_specific<std::unique_ptr<char[]>> buffers(
      [] { return std::make_unique_for_overwrite<char[]>(kPiece); });
  std::vector<std::optional<Error>> errors(manifest.files.size());
  std::atomic<bool> stopped{false};
  detail::for_each_in_order(order, [&](std::size_t i) {
    if (stop.stop_requested()) {
      stopped.store(true, std::memory_order_relaxed);
      return false;
    }
    const FileEntry& entry = manifest.files[i];
    auto copied = copy_file(game_path(from, entry.path), game_path(to, entry.path), entry,
                            buffers.local().get(), state);
    if (copied) return true;
    if (copied.error().kind() == Error::Kind::stopped) {
      stopped.store(true, std::memory_order_relaxed);
    } else {
      errors[i] = std::move(copied.error());
    }
    return false;
  });
  for (auto& error : errors) {
    if (error) return std::unexpected(std::move(*error));
  }
  if (stopped.load(std::memory_order_relaxed) || stop.stop_requested()) {
    return std::unexpected(Error::stopped());
  }

  std::vector<fs::path> copies;
  copies.reserve(manifest.files.size());
  for (const FileEntry& entry : manifest.files) copies.push_back(game_path(to, entry.path));
  if (auto flushed = platform::flush_to_disk(copies); !flushed) {
    return std::unexpected(
        std::move(flushed.error()).context("making the copy in " + utf8(to) + " durable"));
  }

  // The engine's record last: its name in `to` is what says that `to` holds the whole game. The
  // signature goes first, so a record never lands without the signature of its release.
  const fs::path engine = engine_dir(to);
  if (auto made = platform::create_dirs(engine); !made) {
    return std::unexpected(std::move(made.error()).context("creating " + utf8(engine)));
  }
  std::vector<fs::path> written;
  const fs::path signature = release_signature_path(from);
  if (platform::kind_of(signature) == Kind::file) {
    auto text = platform::read_file(signature);
    if (!text)
      return std::unexpected(std::move(text.error()).context("reading " + utf8(signature)));
    const fs::path target = release_signature_path(to);
    if (auto kept =
            platform::replace_durably(draft_path(target), target, text->data(), text->size());
        !kept) {
      return std::unexpected(std::move(kept.error()).context("writing " + utf8(target)));
    }
    written.push_back(target);
  }
  const fs::path installed = installed_path(to);
  if (auto kept = platform::replace_durably(draft_path(installed), installed, record.text.data(),
                                            record.text.size());
      !kept) {
    return std::unexpected(std::move(kept.error()).context("writing " + utf8(installed)));
  }
  written.push_back(installed);
  if (auto flushed = platform::flush_to_disk(written); !flushed) {
    return std::unexpected(
        std::move(flushed.error()).context("making the copy in " + utf8(to) + " durable"));
  }
  return {};
}

// Holds the update lock of `game_dir`, so that no update starts while the game moves.
Result<platform::FileLock> lock_game(const fs::path& game_dir) {
  auto lock = platform::FileLock::try_acquire(lock_path(game_dir));
  if (!lock) return std::unexpected(std::move(lock.error()).context("locking " + utf8(game_dir)));
  if (!*lock) return fail("Finish the update before moving the game.");
  return std::move(**lock);
}

}  // namespace

Status move_game(const fs::path& from_given, const fs::path& to_given,
                 const std::function<Status()>& record_location, const ProgressFn& progress,
                 const std::stop_token& stop, MoveWay way) {
  const fs::path from = normal(from_given);
  const fs::path to = normal(to_given);
  const auto failed = [&](Error error) {
    return std::unexpected(std::move(error).context("moving the game to " + utf8(to)));
  };
  std::optional<Record> record = read_record(from);
  if (!record) return fail("There is no installed game in " + utf8(from) + " to move.");
  if (platform::exists(marker_path(from))) return fail("Finish the update before moving the game.");
  if (auto refused = refusal(from, to)) return fail(std::move(*refused));
  std::optional<platform::FileLock> lock;
  if (auto locked = lock_game(from); !locked) {
    return std::unexpected(std::move(locked.error()));
  } else {
    lock = std::move(*locked);
  }
  // Looked at again under the lock: an update may have ended (or begun) meanwhile.
  if (platform::exists(marker_path(from))) return fail("Finish the update before moving the game.");
  record = read_record(from);
  if (!record) return fail("There is no installed game in " + utf8(from) + " to move.");
  if (stop.stop_requested()) return std::unexpected(Error::stopped());
  const std::vector<fs::path> created = missing_folders(to);

  if (way == MoveWay::any) {
    if (auto made = platform::create_dirs(to.parent_path()); !made) {
      return failed(std::move(made.error()).context("creating " + utf8(to.parent_path())));
    }
    // Folders made for the new place are durable before the game goes into them.
    if (created.size() > 1 || (created.size() == 1 && created.front() != to)) {
      if (auto flushed = platform::flush_to_disk(std::vector<fs::path>{to.parent_path()});
          !flushed) {
        remove_created(created);
        return failed(std::move(flushed.error()).context("creating " + utf8(to.parent_path())));
      }
    }
    // An open file inside stands in the way of renaming a folder on some systems.
    lock.reset();
    auto renamed = platform::rename_folder(from, to);
    if (!renamed) {
      remove_created(created);
      return failed(std::move(renamed.error()).context("renaming " + utf8(from)));
    }
    if (*renamed) {
      // The new name first: at no moment may neither name hold the folder.
      Status durable = platform::sync_dir(to.parent_path());
      if (durable) durable = platform::sync_dir(from.parent_path());
      if (durable && record_location) {
        durable = record_location();
        if (!durable) durable.error().context("recording the game's new folder");
      }
      if (!durable) {
        // Back where it was, with the empty folder that the rename replaced, if there was one.
        if (auto back = platform::rename_folder(to, from); back && *back) {
          (void)platform::sync_dir(from.parent_path());
          const bool was_there = std::find(created.begin(), created.end(), to) == created.end();
          if (was_there) (void)platform::create_dirs(to);
          remove_created(created);
        }
        return failed(std::move(durable.error()));
      }
      std::uint64_t total = 0;
      for (const FileEntry& entry : record->manifest.files) total += entry.size;
      if (progress) progress({Phase::moving, total, total});
      return {};
    }
    // Another file system: file by file, under the lock again.
    auto locked = lock_game(from);
    if (!locked) {
      undo_target(to, record->manifest, created);
      return std::unexpected(std::move(locked.error()));
    }
    lock = std::move(*locked);
  }

  if (auto blocked = unmovable(from, record->manifest)) {
    undo_target(to, record->manifest, created);
    return fail(std::move(*blocked));
  }
  if (auto room = detail::check_room_to_move(to, record->manifest, 2 * record->text.size());
      !room) {
    undo_target(to, record->manifest, created);
    return std::unexpected(std::move(room.error()));
  }
  Status copied = copy_installation(from, to, *record, progress, stop);
  if (copied && record_location) {
    copied = record_location();
    if (!copied) copied.error().context("recording the game's new folder");
  }
  if (!copied) {
    undo_target(to, record->manifest, created);
    const bool sentence = copied.error().chain().size() == 1;
    if (copied.error().kind() == Error::Kind::stopped || sentence) return copied;
    return failed(std::move(copied.error()));
  }
  // The game is at `to` now; what is left in `from` is tidied, here or by the next settle.
  lock.reset();
  (void)remove_installation(from, &record->manifest, /*with_root=*/true);
  return {};
}

Settled settle_move(const fs::path& from_given, const fs::path& to_given) {
  const fs::path from = normal(from_given);
  const fs::path to = normal(to_given);
  if (std::optional<Record> moved = read_record(to)) {
    Status tidied = remove_installation(from, &moved->manifest, /*with_root=*/true);
    // Drafts of the record's last step that a cut may have left beside it.
    (void)platform::remove_file(draft_path(installed_path(to)));
    (void)platform::remove_file(draft_path(release_signature_path(to)));
    return {to, std::move(tidied)};
  }
  const std::optional<Record> kept = read_record(from);
  Status tidied = remove_installation(to, kept ? &kept->manifest : nullptr, /*with_root=*/false);
  return {from, std::move(tidied)};
}

}  // namespace wrenpatch
