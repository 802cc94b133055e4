#include "progress_relay.hpp"

#include <string>

namespace launcher {

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

shell::Json progress_payload(const wrenpatch::Progress& progress) {
  shell::Json payload = shell::Json::object();
  payload["phase"] = std::string(wrenpatch::phase_name(progress.phase));
  payload["done"] = progress.done;
  payload["total"] = progress.total;
  return payload;
}

namespace {

// The key under which a phase's last report with `total` is remembered (never 0).
std::uint64_t finished_key(std::uint64_t total) {
  return total == UINT64_MAX ? total : total + 1;
}

}  // namespace

void ProgressRelay::report(const wrenpatch::Progress& progress) {
  const auto phase = static_cast<std::size_t>(progress.phase);
  const bool known = phase < finished_.size();
  std::atomic<std::uint64_t>* finished = known ? &finished_[phase] : nullptr;
  const std::uint64_t key = finished_key(progress.total);
  if (finished != nullptr && finished->load(std::memory_order_relaxed) == key) return;
  const std::uint64_t now = unix_ms(clock_.now());
  const bool last = progress.done >= progress.total;
  const bool first = known && !started_[phase].load(std::memory_order_relaxed);
  if (!last && !first) {
    const std::uint64_t last_ms = last_emit_ms_.load(std::memory_order_relaxed);
    const std::uint64_t since = now > last_ms ? now - last_ms : 0;
    if (since < kProgressSpacingMs) return;
  }
  // Sending is ordered: a report that passed the tests above while another thread sent the end of
  // its phase, or a later count of it, must not reach the page after that.
  std::lock_guard lock(send_mutex_);
  if (known) {
    if (finished->load(std::memory_order_relaxed) == key) return;
    const bool behind = started_[phase].load(std::memory_order_relaxed) &&
                        sent_total_[phase] == progress.total && progress.done < sent_done_[phase];
    if (behind && !last) return;
    if (last) finished->store(key, std::memory_order_relaxed);
    started_[phase].store(true, std::memory_order_relaxed);
    sent_total_[phase] = progress.total;
    sent_done_[phase] = progress.done;
  }
  last_emit_ms_.store(now, std::memory_order_relaxed);
  app_.emit("progress", progress_payload(progress));
}

}  // namespace launcher
