// The address of a file of the content store: the content base URL, a '/' and the file's place in
// the store (store_layout.hpp). Every store address the engine asks for is made here.
#pragma once

#include <string>
#include <string_view>

#include "wrenpatch/patcher.hpp"

namespace wrenpatch::detail {

inline std::string store_url(const Patcher& patcher, std::string_view store_path) {
  std::string url = patcher.base_url();
  url += '/';
  url += store_path;
  return url;
}

}  // namespace wrenpatch::detail
