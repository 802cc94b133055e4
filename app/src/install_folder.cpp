#include "install_folder.hpp"

#include <cwctype>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "commands.hpp"
#include "game_dir.hpp"
#include "launcher_updater/updater.hpp"
#include "platform/system_folders.hpp"
#include "settings.hpp"
#include "wrenpatch/apply.hpp"
#include "wrenpatch/game_layout.hpp"
#include "wrenpatch/survey.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// `path` itself when it exists, else the nearest folder above it that does (the root at last).
fs::path nearest_existing(const fs::path& path) {
  fs::path at = path;
  std::error_code ec;
  while (!fs::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
  return at;
}

// `path` with every link resolved (a part that does not exist yet kept as it is).
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : real;
}

// An absolute path without `.`, `..` or a trailing separator.
fs::path tidy(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

bool same_part(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  // Windows compares names without regard to case.
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::towlower(x[i]) != std::towlower(y[i])) return false;
  }
  return true;
#else
  return a == b;
#endif
}

// Whether `path` is `folder` or lies inside it, part by part (both tidy).
bool same_or_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || !same_part(*p, *f)) return false;
  }
  return true;
}

// Whether this user can make a file in `folder`: one is made under a name nobody uses and removed.
bool can_write_in(const fs::path& folder) {
  std::random_device random;
  const fs::path probe =
      folder / (".wren-write-check-" + std::to_string(random()) + std::to_string(random()));
  std::error_code ec;
  if (fs::exists(probe, ec)) return false;
  bool made = false;
  {
    std::ofstream out(probe, std::ios::binary);
    made = static_cast<bool>(out);
  }
  fs::remove(probe, ec);
  return made;
}

std::optional<std::uint64_t> free_space(const fs::path& path) {
  std::error_code ec;
  const fs::space_info space = fs::space(nearest_existing(path), ec);
  if (ec) return std::nullopt;
  return space.available;
}

enum class Contents { empty, game, other };

// What an existing folder holds: nothing, this game (a recorded release, or only files of
// `release` and the engine's own), or anything else.
Contents contents_of(const fs::path& folder, const std::optional<wrenpatch::Manifest>& release) {
  std::error_code ec;
  fs::directory_iterator first(folder, ec);
  if (ec) return Contents::other;
  if (first == fs::directory_iterator()) return Contents::empty;
  if (wrenpatch::read_installed(folder)) return Contents::game;
  if (!release) return Contents::other;
  std::unordered_set<std::string> paths;
  for (const wrenpatch::FileEntry& file : release->files) paths.insert(file.path);
  bool game_files = false;
  fs::recursive_directory_iterator it(folder, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(folder);
    std::error_code kind_ec;
    const fs::file_status kind = it->symlink_status(kind_ec);
    if (kind_ec) return Contents::other;
    if (*relative.begin() == fs::path(wrenpatch::kEngineDir)) {
      // An install that was cut off: the engine finds its own things there.
      if (fs::is_directory(kind)) it.disable_recursion_pending();
      game_files = true;
      continue;
    }
    if (fs::is_directory(kind)) continue;
    if (!fs::is_regular_file(kind)) return Contents::other;
    const std::u8string text = relative.generic_u8string();
    if (!paths.contains(std::string(text.begin(), text.end()))) return Contents::other;
    game_files = true;
  }
  if (ec || !game_files) return Contents::other;
  return Contents::game;
}

// The room an install into `folder`, which is empty or missing, takes.
std::uint64_t install_needs(const Config& config, shell::App& app, const fs::path& folder,
                            const wrenpatch::Manifest& release) {
  const wrenpatch::Patcher patcher = patcher_for(config, app, folder);
  const wrenpatch::Plan plan = wrenpatch::survey(patcher, release, false, {});
  return wrenpatch::disk_needed(folder, release, plan);
}

std::optional<wrenpatch::Manifest> current_release(const Config& config, shell::App& app,
                                                   const fs::path& folder) {
  auto release = wrenpatch::fetch_manifest(patcher_for(config, app, folder), config.platform);
  if (!release) return std::nullopt;
  return std::move(*release);
}

std::string room_text(std::uint64_t needed, std::uint64_t free) {
  return "There isn't enough room on that disk: the game needs " + size_text(needed, true) +
         " and " + size_text(free, false) + " is free. Choose another folder.";
}

shell::Json folder_answer(const FolderFacts& facts, bool is_default) {
  const auto bytes = [](const std::optional<std::uint64_t>& n) {
    return n ? shell::Json(*n) : shell::Json(nullptr);
  };
  std::error_code ec;
  return shell::Json{
      {"path", path_to_utf8(facts.path)},
      {"default", is_default},
      {"needed", bytes(facts.needed)},
      {"free", bytes(facts.free)},
      {"holds_game", facts.holds_game},
      {"begun", fs::exists(wrenpatch::engine_dir(facts.path), ec)},
      {"installed", wrenpatch::read_installed(facts.path).has_value()},
  };
}

}  // namespace

std::string size_text(std::uint64_t bytes, bool up) {
  constexpr std::uint64_t kMiB = 1048576;
  constexpr std::uint64_t kGiB = 1073741824;
  const std::uint64_t unit = bytes < kGiB ? kMiB : kGiB;
  const char* name = bytes < kGiB ? " MB" : " GB";
  const auto divide = [up](std::uint64_t value, std::uint64_t by) {
    return value / by + (up && value % by != 0);
  };
  // Tenths, rounded once, without overflow for any count a disk can hold.
  const std::uint64_t tenths = bytes / unit * 10 + divide(bytes % unit * 10, unit);
  if (tenths < 100) return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + name;
  std::string digits = std::to_string(divide(bytes, unit));
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits + name;
}

std::expected<FolderFacts, std::string> check_folder(
    const Config& config, shell::App& app, const fs::path& folder, FolderUse use,
    const std::optional<wrenpatch::Manifest>& release, const fs::path& game) {
  if (!folder.is_absolute()) return std::unexpected(kNotAbsoluteText);
  const fs::path path = tidy(folder);
  const fs::path real = resolved(path);
  if (same_part(path, path.root_path()) || same_part(real, real.root_path())) {
    return std::unexpected(kSystemFolderText);
  }
  for (const fs::path& system : platform::system_folders()) {
    if (same_or_inside(path, tidy(system)) || same_or_inside(real, tidy(resolved(system)))) {
      return std::unexpected(kSystemFolderText);
    }
  }
  if (auto program = updater::current_executable()) {
    if (same_or_inside(real, tidy(resolved(program->parent_path())))) {
      return std::unexpected(kLauncherFolderText);
    }
  }
  if (use == FolderUse::move) {
    const fs::path now = tidy(resolved(game));
    if (same_or_inside(real, now)) {
      return std::unexpected(same_or_inside(now, real) ? kGameFolderText : kInsideGameText);
    }
  }
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  const bool exists = fs::exists(status);
  if (exists && !fs::is_directory(status)) return std::unexpected(kNotAFolderText);
  const fs::path above = exists ? path : nearest_existing(path);
  if (!fs::is_directory(above, ec)) return std::unexpected(kNotAFolderText);
  if (!can_write_in(above)) return std::unexpected(kNotWritableText);

  const Contents contents = exists ? contents_of(path, use == FolderUse::install ? release
                                                                                 : std::nullopt)
                                   : Contents::empty;
  if (use == FolderUse::move && contents != Contents::empty) {
    return std::unexpected(kNotEmptyText);
  }
  if (contents == Contents::other) return std::unexpected(kOtherFilesText);
  FolderFacts facts;
  facts.path = path;
  facts.holds_game = contents == Contents::game;
  facts.free = free_space(path);
  if (use == FolderUse::install && contents == Contents::empty && release) {
    facts.needed = install_needs(config, app, path, *release);
    if (facts.free && *facts.needed > *facts.free) {
      return std::unexpected(room_text(*facts.needed, *facts.free));
    }
  }
  return facts;
}

shell::CommandResult choose_folder(const Config& config, const shell::Json& args, shell::App& app) {
  auto start = game_dir(config, app);
  if (!start) return std::unexpected(start.error().to_string());
  auto picked = app.choose_folder(*start);
  if (!picked) return std::unexpected(picked.error().to_string());
  if (!*picked) return shell::Json{{"path", nullptr}, {"problem", nullptr}};
  const auto purpose = args.find("purpose");
  const FolderUse use = purpose != args.end() && *purpose == "move" ? FolderUse::move
                                                                    : FolderUse::install;
  std::optional<wrenpatch::Manifest> release;
  if (use == FolderUse::install) release = current_release(config, app, **picked);
  const auto facts = check_folder(config, app, **picked, use, release, *start);
  return shell::Json{{"path", path_to_utf8(**picked)},
                     {"problem", facts ? shell::Json(nullptr) : shell::Json(facts.error())}};
}

shell::CommandResult install_folder(const Config& config, const shell::Json& args,
                                    shell::App& app) {
  auto data = app.local_data_dir();
  if (!data) return std::unexpected(data.error().to_string());
  auto current = game_dir(config, app);
  if (!current) return std::unexpected(current.error().to_string());
  const fs::path fallback = *data / config.game_folder_name;
  const auto requested = args.find("path");
  if (requested == args.end()) {
    // The game folder as it is: what it holds and what an install there takes.
    const auto release = current_release(config, app, *current);
    FolderFacts facts;
    facts.path = tidy(*current);
    std::error_code ec;
    const Contents contents =
        fs::exists(facts.path, ec) ? contents_of(facts.path, release) : Contents::empty;
    facts.holds_game = contents == Contents::game;
    facts.free = free_space(facts.path);
    if (contents == Contents::empty && release) {
      facts.needed = install_needs(config, app, facts.path, *release);
    }
    return folder_answer(facts, same_part(facts.path, tidy(fallback)));
  }
  if (!requested->is_string()) {
    return std::unexpected("invalid arguments for install_folder: path must be a string");
  }
  const fs::path wanted = path_from_utf8(requested->get<std::string>());
  std::error_code ec;
  const bool begun = fs::exists(wrenpatch::engine_dir(*current), ec) ||
                     wrenpatch::read_installed(*current).has_value();
  if (begun && !(wanted.is_absolute() && same_part(tidy(wanted), tidy(*current)))) {
    return std::unexpected(kAlreadyInstalledText);
  }
  const auto release = current_release(config, app, wanted.is_absolute() ? wanted : *current);
  auto facts = check_folder(config, app, wanted, FolderUse::install, release, *current);
  if (!facts) return std::unexpected(facts.error());
  const bool is_default = same_part(facts->path, tidy(fallback));
  // The default folder is no choice to keep: it stays the default wherever the data folder is.
  auto saved = change_settings(*data, [&](shell::Json& settings) {
    keep_game_folder(settings, config, *data, facts->path);
  });
  if (!saved) return std::unexpected("the game folder can't be kept: " + saved.error().to_string());
  return folder_answer(*facts, is_default);
}

}  // namespace launcher
