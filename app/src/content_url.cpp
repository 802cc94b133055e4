// Which content servers the launcher may fetch the game from (see config.hpp).
#include <string_view>

#include "config.hpp"

namespace launcher {

bool content_url_allowed(std::string_view url) {
  const auto host_end = [](std::string_view rest) {
    const auto end = rest.find_first_of("/?#");
    return end == std::string_view::npos ? rest.size() : end;
  };
  if (url.starts_with("https://")) {
    const std::string_view rest = url.substr(8);
    return host_end(rest) > 0;
  }
  if (!url.starts_with("http://")) return false;
  std::string_view authority = url.substr(7);
  authority = authority.substr(0, host_end(authority));
  std::string_view host = authority;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
  }
  return host == "127.0.0.1" || host == "localhost";
}

}  // namespace launcher
