// Which content servers the launcher may fetch the game from (see config.hpp).
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "wrenpatch/patcher.hpp"

namespace launcher {

bool content_url_allowed(std::string_view url) {
  if (url.starts_with("https://")) {
    const std::string_view rest = url.substr(8);
    return !rest.empty() && rest.find_first_of("/?#") != 0;
  }
  return wrenpatch::is_loopback_http(url);
}

std::vector<std::string> content_urls(std::string_view setting) {
  std::vector<std::string> urls;
  constexpr std::string_view kSpaces = " \t";
  for (std::size_t at = setting.find_first_not_of(kSpaces); at != std::string_view::npos;) {
    const std::size_t end = setting.find_first_of(kSpaces, at);
    urls.emplace_back(setting.substr(at, end == std::string_view::npos ? end : end - at));
    at = setting.find_first_not_of(kSpaces, end);
  }
  return urls;
}

}  // namespace launcher
