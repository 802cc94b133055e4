// Which content servers the launcher may fetch the game from (see config.hpp).
#include <string_view>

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

}  // namespace launcher
