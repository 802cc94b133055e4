/*
 * Copies argv's words into strings the caller owns.
 */
#include "platform/command_line.hpp"

namespace launcher::platform {

std::vector<std::string> launcher_arguments(int argc, char** argv) {
  // With argc 0, the range below would start past its end.
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace launcher::platform
