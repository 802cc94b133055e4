// The content servers of one Patcher (its mirrors), in order of preference, and what the engine has
// learnt about each while it works: which one failed a request lately, and which one ignores
// ranges. Every request for a store path picks its mirror here and becomes a URL here.
//
// A mirror whose request fails is avoided for a while (the Patcher's `mirror_avoid`, doubled with
// each further failure up to `mirror_avoid_max`): requests go to the next mirror. Once the time is
// up, one request that would use it first (a probe) goes to it again while the others still avoid
// it; the probe's success makes it preferred again, its failure avoids it for twice as long. Failures of requests that
// started before the mirror was last marked count once: six workers that all lose the same dead
// mirror mark it once. When every mirror that may answer is avoided, all are tried all the same,
// the one due soonest first.
//
// Thread-safety: every member may be called from several threads at once (atomics only, no lock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wrenpatch/clock.hpp"
#include "wrenpatch/error.hpp"
#include "wrenpatch/patcher.hpp"

namespace wrenpatch::detail {

// The error of a range request that a server answered with the whole object or another range
// (`Patcher::get_range`).
inline constexpr std::string_view kRangeRefused = "the server did not answer with the range asked for";

// A mirror picked for one request, with the state it was picked in (for `failed`/`succeeded`).
struct MirrorPick {
  std::size_t index = 0;
  std::uint64_t epoch = 0;
};

// The failures of one store path on the mirrors that were tried, made into one error.
class MirrorFailures {
 public:
  // Records the failure of `url` (replacing an earlier one of the same URL).
  void add(const std::string& url, Error error);
  bool empty() const { return tried_.empty(); }
  // One mirror tried: its error unchanged. Several: the last one's error (its kind and HTTP
  // status), after a message that names every mirror tried and how the others failed
  // ("<url 1>: <text 1>; <url 2>"), so that the whole text reads "<url 1>: <text 1>; <url 2>:
  // <text 2>". When some mirror answered (wrongly) the error has the kind `bad_answer` even if the
  // last could not be reached: the player is online. Only after at least one `add`.
  Error combined() &&;

 private:
  std::vector<std::pair<std::string, Error>> tried_;
};

class Mirrors {
 public:
  Mirrors(std::vector<std::string> bases, const Clock& clock, std::chrono::milliseconds avoid,
          std::chrono::milliseconds avoid_max);

  std::size_t size() const { return bases_.size(); }
  const std::vector<std::string>& bases() const { return bases_; }
  // The mirror's base URL + "/" + the store path.
  std::string url(std::size_t mirror, std::string_view path) const;
  // What an error about `path` names: the URL when only one mirror may answer, else
  // "<path> from <n> mirrors".
  std::string where(std::string_view path, MirrorChoice choice) const;

  // The mirrors to try for one request, best first: those not avoided, in order of preference,
  // then the avoided ones, due soonest first. With `first_only`, the first mirror alone. When the
  // first mirror that is not avoided would be one whose avoidance is over, the call is its probe:
  // other callers avoid it until the probe ends.
  std::vector<MirrorPick> order(MirrorChoice choice) const;
  // The request on `pick` failed through the mirror's fault (not a stop request).
  void failed(const MirrorPick& pick) const;
  // The request on `pick` succeeded: the mirror is preferred again unless it was marked failed
  // since it was picked.
  void succeeded(const MirrorPick& pick) const;
  // Whether the mirror is avoided now.
  bool avoided(std::size_t mirror) const;

  // The mirror answered a range request with the whole object or another range: from now on it
  // is asked without ranges.
  void refuses_ranges(std::size_t mirror) const;
  bool takes_ranges(std::size_t mirror) const;

  // Runs `attempt(url, mirror_index)` (a Result) on each mirror of `order(choice)` in turn until
  // one succeeds, marking each as it ends. A stop request's "stopped" ends the round at once, as
  // it is. An answer of status 404 moves on to the next mirror without counting as a failure of
  // this one: a document that may be missing (a pack index) or that a mirror has not received yet
  // says nothing about its other files. Otherwise the failures of all mirrors tried,
  // `MirrorFailures::combined`.
  template <class Attempt>
  auto route(std::string_view path, MirrorChoice choice, Attempt&& attempt) const
      -> decltype(attempt(std::string(), std::size_t{})) {
    MirrorFailures failures;
    for (const MirrorPick& pick : order(choice)) {
      const std::string target = url(pick.index, path);
      auto got = attempt(target, pick.index);
      if (got) {
        succeeded(pick);
        return got;
      }
      if (got.error().kind() == Error::Kind::stopped) return got;
      if (got.error().http_status() != 404) failed(pick);
      failures.add(target, std::move(got.error()));
    }
    return std::unexpected(std::move(failures).combined());
  }

 private:
  struct State {
    // Steady-clock time (nanoseconds since its epoch) until which the mirror is avoided; 0 when
    // it is not.
    std::atomic<std::int64_t> avoid_until{0};
    // Failures in a row, each counted once (see `epoch`).
    std::atomic<std::uint32_t> strikes{0};
    // Moves on each counted failure: a request picked before it ended adds no strike.
    std::atomic<std::uint64_t> epoch{0};
    std::atomic<bool> no_ranges{false};
  };

  std::int64_t now() const;
  std::chrono::nanoseconds period(std::uint32_t strikes) const;

  std::vector<std::string> bases_;
  const Clock* clock_;
  std::chrono::milliseconds avoid_;
  std::chrono::milliseconds avoid_max_;
  std::unique_ptr<State[]> states_;
};

}  // namespace wrenpatch::detail
