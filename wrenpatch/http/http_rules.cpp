#include "wrenpatch/http_rules.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace wrenpatch::http {

namespace {

using Seconds = std::chrono::duration<double>;

double seconds_of(SteadyTime::duration d) { return Seconds(d).count(); }

// "1.5 MB", "640 KB", "300 bytes" (binary multiples, as the launcher's page counts them).
std::string size_text(std::uint64_t bytes) {
  char text[32];
  if (bytes >= (std::uint64_t{1} << 20)) {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1 << 20));
  } else if (bytes >= 1024) {
    std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  }
  return text;
}

// "45 s", "1 min 8 s", "3 h 5 min", for a person.
std::string human_duration(double seconds) {
  const auto s = static_cast<unsigned long long>(seconds < 1 ? 1 : seconds + 0.5);
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) {
    return std::to_string(s / 60) + " min" + (s % 60 ? " " + std::to_string(s % 60) + " s" : "");
  }
  if (s > 99 * 3600) return "more than 99 h";
  return std::to_string(s / 3600) + " h" +
         (s % 3600 / 60 ? " " + std::to_string(s % 3600 / 60) + " min" : "");
}

std::string lower(std::string value) {
  std::ranges::transform(value, value.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value;
}

}  // namespace

void global_http_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_loopback_http(std::string_view url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  const std::string text(url);
  char* scheme = nullptr;
  char* host = nullptr;
  bool loopback = curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (loopback) {
    const std::string name = lower(host);
    loopback = lower(scheme) == "http" &&
               (name == "127.0.0.1" || name == "localhost" || name == "[::1]");
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return loopback;
}

bool RateFloor::holds(SteadyTime now) {
  if (window_.count() <= 0 || now - start_ < window_) return true;
  if (bytes_ < min_bytes_) return false;
  restart(now);
  return true;
}

std::uint64_t bytes_in(std::uint64_t bytes_per_second, std::chrono::milliseconds window) {
  return window.count() > 0 ? bytes_per_second * static_cast<std::uint64_t>(window.count()) / 1000
                            : 0;
}

std::optional<std::chrono::milliseconds> BudgetWatch::left(SteadyTime now, std::uint64_t received,
                                                           std::uint64_t total) {
  const TimeBudget& b = budget_;
  const double rate = static_cast<double>(std::max<std::uint64_t>(b.bytes_per_second, 1));
  const double base = seconds_of(b.base);
  const double elapsed = seconds_of(now - started_);
  const double allowed = base + static_cast<double>(total > 0 ? total : received) / rate;
  if (elapsed > allowed) {
    why_spent_ = total > 0 ? "it did not end within the " + human_duration(allowed) + " that " +
                                 size_text(total) + " may take"
                           : "it did not keep up " + size_text(b.bytes_per_second) +
                                 " per second after its first " + human_duration(base) + " (" +
                                 size_text(received) + " in " + human_duration(elapsed) + ")";
    return std::nullopt;
  }
  if (total > 0 && received < total && elapsed >= seconds_of(b.warmup)) {
    // At the average rate so far; nothing received yet is as slow as it gets.
    const double projected =
        received == 0 ? HUGE_VAL
                      : elapsed * static_cast<double>(total) / static_cast<double>(received);
    if (projected > allowed) {
      why_spent_ =
          "at the rate so far (" + size_text(static_cast<std::uint64_t>(received / elapsed)) +
          " per second) its " + size_text(total) + " would take " + human_duration(projected) +
          ", more than the " + human_duration(allowed) + " it may take";
      return std::nullopt;
    }
  }
  return std::chrono::milliseconds(static_cast<long long>((allowed - elapsed) * 1000));
}

}  // namespace wrenpatch::http
