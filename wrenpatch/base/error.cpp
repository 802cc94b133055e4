// The error type's two out-of-line pieces: the system's text for an errno value and the chain as
// one line.
#include "wrenpatch/error.hpp"

#include <system_error>

namespace wrenpatch {

Error Error::from_errno(int err) {
  // The C library's text for the value (strerror_r's on glibc), on every system we build for.
  return Error(std::generic_category().message(err));
}

std::string Error::to_string() const {
  std::string out;
  for (const auto& message : chain_) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  return out;
}

}  // namespace wrenpatch
