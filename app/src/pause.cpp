#include "pause.hpp"

#include <algorithm>
#include <utility>

#include "settings.hpp"

namespace launcher {
namespace {

// The running update, if any: what `pause` reaches.
std::mutex running_mutex;
UpdateRun* running = nullptr;

bool is_count(const shell::Json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

}  // namespace

std::optional<PausedUpdate> saved_pause(const std::filesystem::path& data_dir) {
  const shell::Json settings = read_settings(data_dir);
  const auto it = settings.find(kPausedKey);
  if (it == settings.end() || !it->is_object()) return std::nullopt;
  const auto release = it->find("release");
  const auto done = it->find("done");
  const auto total = it->find("total");
  if (release == it->end() || !release->is_string() || done == it->end() || !is_count(*done) ||
      total == it->end() || !is_count(*total)) {
    return std::nullopt;
  }
  PausedUpdate paused{release->get<std::string>(), done->get<std::uint64_t>(),
                      total->get<std::uint64_t>()};
  if (paused.done > paused.total) return std::nullopt;
  return paused;
}

wrenpatch::Status save_pause(const std::filesystem::path& data_dir,
                             const std::optional<PausedUpdate>& paused) {
  return change_settings(data_dir, [&](shell::Json& settings) {
    if (!paused) {
      settings.erase(std::string(kPausedKey));
      return;
    }
    settings[std::string(kPausedKey)] = {
        {"release", paused->release}, {"done", paused->done}, {"total", paused->total}};
  });
}

UpdateRun::UpdateRun(std::stop_token app_stopping, std::optional<PausedUpdate> resumed)
    : on_app_stop_(std::move(app_stopping),
                   std::function<void()>([this] { source_.request_stop(); })),
      resumed_(std::move(resumed)) {
  std::lock_guard lock(running_mutex);
  running = this;
}

UpdateRun::~UpdateRun() {
  std::lock_guard lock(running_mutex);
  if (running == this) running = nullptr;
}

bool UpdateRun::paused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

void UpdateRun::request_pause() {
  {
    std::lock_guard lock(mutex_);
    paused_ = true;
  }
  source_.request_stop();
}

wrenpatch::Progress UpdateRun::follow(const wrenpatch::Progress& progress) {
  if (progress.phase != wrenpatch::Phase::downloading) return progress;
  std::lock_guard lock(mutex_);
  if (!carried_) {
    // What the paused run fetched and this one no longer counts. A resumed run never has more to
    // fetch than the paused one; when it does, the release changed and nothing carries over.
    carried_ = resumed_ && progress.total <= resumed_->total ? resumed_->total - progress.total : 0;
  }
  wrenpatch::Progress shown = progress;
  shown.done += *carried_;
  shown.total += *carried_;
  done_ = std::max(done_, shown.done);
  total_ = shown.total;
  return shown;
}

std::uint64_t UpdateRun::done() const {
  std::lock_guard lock(mutex_);
  return std::min(done_, total_);
}

std::uint64_t UpdateRun::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

shell::CommandResult pause(const Config&, const shell::Json&, shell::App&) {
  std::lock_guard lock(running_mutex);
  if (running != nullptr) running->request_pause();
  return shell::Json::object();
}

}  // namespace launcher
