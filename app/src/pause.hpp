// Pausing an update: the player asks the running update to stop at its next safe point (the same
// stop the window's closing requests), and the paused update, with the byte figures the page shows
// for it, is kept in the player's settings until an update starts again, so that the next start
// offers to resume it rather than resuming on its own.
//
// Thread-safety: every function may be called from any thread. One update runs at a time (the
// page never starts a second while one runs); `pause` reaches the one running.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "config.hpp"
#include "shell.hpp"
#include "wrenpatch/error.hpp"
#include "wrenpatch/progress.hpp"

namespace launcher {

// Its key in the settings: {"release": the version being installed, "done": bytes, "total":
// bytes}, the download's figures when it stopped.
inline constexpr std::string_view kPausedKey = "paused";

struct PausedUpdate {
  std::string release;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  friend bool operator==(const PausedUpdate&, const PausedUpdate&) = default;
};

// The paused update kept in `data_dir`, or nothing when none is (or the key does not hold one).
std::optional<PausedUpdate> saved_pause(const std::filesystem::path& data_dir);
// Keeps `paused` (nothing: removes the key), every other setting as it was.
wrenpatch::Status save_pause(const std::filesystem::path& data_dir,
                             const std::optional<PausedUpdate>& paused);

// The stop of one running update: requested by `pause` or by the application's own stop (the
// window closing). While it lives it is the update that `pause` reaches. It also follows the
// download's figures, continuing those of a paused run it resumes: a resumed run's engine counts
// only what is still to fetch, and the page goes on from where it paused.
class UpdateRun {
 public:
  // `resumed`: the figures of the paused run this one continues, if any.
  UpdateRun(std::stop_token app_stopping, std::optional<PausedUpdate> resumed);
  ~UpdateRun();
  UpdateRun(const UpdateRun&) = delete;
  UpdateRun& operator=(const UpdateRun&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // Whether the player paused this run (rather than the application stopping it).
  bool paused() const;
  void request_pause();

  // A progress report as the page should see it: a "downloading" one of a resumed run is moved on
  // by what the paused run had fetched already. Remembers the download's figures.
  wrenpatch::Progress follow(const wrenpatch::Progress& progress);
  // The download's last figures (0 of 0 before its first report).
  std::uint64_t done() const;
  std::uint64_t total() const;

 private:
  std::stop_source source_;
  std::stop_callback<std::function<void()>> on_app_stop_;
  std::optional<PausedUpdate> resumed_;
  mutable std::mutex mutex_;
  bool paused_ = false;
  // Set by the first "downloading" report: what the figures are moved on by.
  std::optional<std::uint64_t> carried_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
};

// The `pause` command: asks the running update, if any, to stop at its next safe point; the
// update then answers that it paused. Gives {} at once, whether an update was running or not.
shell::CommandResult pause(const Config& config, const shell::Json& args, shell::App& app);

}  // namespace launcher
