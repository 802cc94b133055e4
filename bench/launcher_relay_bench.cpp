// The progress relay's cost per engine report, on one thread and on as many threads as the engine
// reports from, with an application whose broadcast only counts (the window's own cost is in
// bench/launcher.sh). Prints nanoseconds per report and how many events went out.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "progress_relay.hpp"

namespace {

class CountingApp final : public shell::App {
 public:
  void emit(std::string_view, const shell::Json&) override { events.fetch_add(1); }
  wrenpatch::Result<std::filesystem::path> local_data_dir() const override {
    return std::filesystem::path("/unused");
  }
  void exit(int) override {}
  std::atomic<long> events{0};
};

void run(int threads, long reports_per_thread) {
  CountingApp app;
  launcher::ProgressRelay relay(app);
  std::atomic<std::uint64_t> done{0};
  const std::uint64_t total = static_cast<std::uint64_t>(threads) * reports_per_thread;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (long i = 0; i < reports_per_thread; ++i) {
          relay.report({wrenpatch::Phase::downloading, done.fetch_add(1) + 1, total});
        }
      });
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d thread(s): %.1f ns per report (wall / reports), %ld events in %.2f s\n", threads,
              seconds * 1e9 / static_cast<double>(total), app.events.load(), seconds);
}

}  // namespace

int main() {
  run(1, 20'000'000);
  run(6, 5'000'000);
}
