// A stand-in for the running window in the backend tests: records every event, resolves the local
// data folder to a test folder, and remembers an exit request.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell.hpp"

namespace launcher::testing {

struct EmittedEvent {
  std::string event;
  shell::Json payload;
};

class FakeApp final : public shell::App {
 public:
  explicit FakeApp(wrenpatch::Result<std::filesystem::path> data_dir)
      : data_dir_(std::move(data_dir)) {}

  void emit(std::string_view event, const shell::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  wrenpatch::Result<std::filesystem::path> local_data_dir() const override { return data_dir_; }
  void exit(int status) override {
    std::lock_guard lock(mutex_);
    exit_status_ = status;
  }

  // The folder picker: `picker` answers in the player's place and is given where it opened.
  using Picker = std::function<wrenpatch::Result<std::optional<std::filesystem::path>>(
      const std::filesystem::path& start)>;
  Picker picker;
  wrenpatch::Result<std::optional<std::filesystem::path>> choose_folder(
      const std::filesystem::path& start) override {
    if (!picker) return shell::App::choose_folder(start);
    return picker(start);
  }

  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  wrenpatch::Result<std::filesystem::path> data_dir_;
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
  int exit_status_ = -1;
};

}  // namespace launcher::testing
