#include "mirrors.hpp"

#include <algorithm>

namespace wrenpatch::detail {

void MirrorFailures::add(const std::string& url, Error error) {
  for (auto& [seen, last] : tried_) {
    if (seen == url) {
      last = std::move(error);
      return;
    }
  }
  tried_.emplace_back(url, std::move(error));
}

Error MirrorFailures::combined() && {
  auto& [last_url, last] = tried_.back();
  if (tried_.size() == 1) return std::move(last);
  std::string names;
  bool answered = false;
  for (std::size_t i = 0; i + 1 < tried_.size(); ++i) {
    names += tried_[i].first + ": " + tried_[i].second.to_string() + "; ";
    answered |= tried_[i].second.kind() == Error::Kind::bad_answer;
  }
  Error error = std::move(last).context(names + last_url);
  if (answered && error.kind() == Error::Kind::general) error.set_kind(Error::Kind::bad_answer);
  return error;
}

Mirrors::Mirrors(std::vector<std::string> bases, const Clock& clock,
                 std::chrono::milliseconds avoid, std::chrono::milliseconds avoid_max)
    : bases_(std::move(bases)),
      clock_(&clock),
      avoid_(avoid),
      avoid_max_(std::max(avoid, avoid_max)),
      states_(new State[bases_.size()]) {}

std::string Mirrors::url(std::size_t mirror, std::string_view path) const {
  std::string text = bases_[mirror];
  text += '/';
  text += path;
  return text;
}

std::string Mirrors::where(std::string_view path, MirrorChoice choice) const {
  if (bases_.size() == 1 || choice == MirrorChoice::first_only) return url(0, path);
  return std::string(path) + " from " + std::to_string(bases_.size()) + " mirrors";
}

std::int64_t Mirrors::now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             clock_->steady_now().time_since_epoch())
      .count();
}

std::chrono::nanoseconds Mirrors::period(std::uint32_t strikes) const {
  std::chrono::nanoseconds span = avoid_;
  for (std::uint32_t i = 1; i < strikes && span < avoid_max_; ++i) span *= 2;
  return std::min<std::chrono::nanoseconds>(span, avoid_max_);
}

std::vector<MirrorPick> Mirrors::order(MirrorChoice choice) const {
  const std::size_t count = choice == MirrorChoice::first_only ? 1 : bases_.size();
  const std::int64_t at = now();
  std::vector<MirrorPick> usable;
  std::vector<std::pair<std::int64_t, MirrorPick>> avoided;
  for (std::size_t i = 0; i < count; ++i) {
    State& state = states_[i];
    const MirrorPick pick{i, state.epoch.load(std::memory_order_acquire)};
    std::int64_t until = state.avoid_until.load(std::memory_order_acquire);
    // A mirror whose avoidance is over is probed by a request that would use it first; behind a
    // mirror that works it waits, and stays among the avoided ones for a request that fails on
    // all the rest.
    if (until != 0 && until <= at && usable.empty()) {
      // This request probes the mirror, the others wait for its answer.
      const std::int64_t hold =
          at + period(state.strikes.load(std::memory_order_relaxed)).count();
      if (state.avoid_until.compare_exchange_strong(until, hold, std::memory_order_acq_rel)) {
        until = 0;
      } else if (until != 0 && until <= at) {
        until = at + 1;  // claimed by another request a moment ago
      }
    }
    if (until == 0) {
      usable.push_back(pick);
    } else {
      avoided.emplace_back(until, pick);
    }
  }
  std::stable_sort(avoided.begin(), avoided.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [until, pick] : avoided) usable.push_back(pick);
  return usable;
}

void Mirrors::failed(const MirrorPick& pick) const {
  if (avoid_.count() <= 0) return;
  State& state = states_[pick.index];
  std::uint64_t seen = pick.epoch;
  if (!state.epoch.compare_exchange_strong(seen, seen + 1, std::memory_order_acq_rel)) return;
  const std::uint32_t strikes = state.strikes.fetch_add(1, std::memory_order_relaxed) + 1;
  // Never 0, which means "not avoided".
  state.avoid_until.store(std::max<std::int64_t>(now() + period(strikes).count(), 1),
                          std::memory_order_release);
}

void Mirrors::succeeded(const MirrorPick& pick) const {
  State& state = states_[pick.index];
  if (state.epoch.load(std::memory_order_acquire) != pick.epoch) return;
  state.strikes.store(0, std::memory_order_relaxed);
  state.avoid_until.store(0, std::memory_order_release);
}

bool Mirrors::avoided(std::size_t mirror) const {
  const std::int64_t until = states_[mirror].avoid_until.load(std::memory_order_acquire);
  return until != 0 && until > now();
}

void Mirrors::refuses_ranges(std::size_t mirror) const {
  states_[mirror].no_ranges.store(true, std::memory_order_relaxed);
}

bool Mirrors::takes_ranges(std::size_t mirror) const {
  return !states_[mirror].no_ranges.load(std::memory_order_relaxed);
}

}  // namespace wrenpatch::detail
