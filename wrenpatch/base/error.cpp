// The error type's out-of-line pieces: the errors made from an errno value, a stop request and an
// HTTP status, and the chain as one line.
#include "wrenpatch/error.hpp"

#include <string>
#include <system_error>

namespace wrenpatch {

Error Error::from_errno(int err) {
  // The C library's text for the value (strerror_r's on glibc), on every system we build for.
  return Error(std::generic_category().message(err));
}

Error Error::stopped() { return Error("stopped", Kind::stopped); }

Error Error::from_http_status(int status) {
  Error error("http status: " + std::to_string(status), Kind::bad_answer);
  error.http_status_ = status;
  return error;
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
