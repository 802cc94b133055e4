// Wrapping lower-level failures in the publisher's own words (outermost message first).
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

#include "wrenpatch/error.hpp"

namespace wrenpatch::publisher {

inline std::unexpected<Error> with_context(Error error, std::string outer) {
  return std::unexpected(std::move(error).context(std::move(outer)));
}

inline std::unexpected<Error> from_error_code(const std::error_code& ec, std::string outer) {
  return with_context(Error(ec.message()), std::move(outer));
}

}  // namespace wrenpatch::publisher
