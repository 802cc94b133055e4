// The launcher's own command-line arguments, as UTF-8 text.
#pragma once

#include <string>
#include <vector>

namespace launcher::platform {

// The arguments after the program's name. Linux: argv as given. Windows: the process's UTF-16
// command line split as the system splits it (CommandLineToArgvW) and converted to UTF-8, so that
// an argument outside the ANSI code page survives a restart unchanged; argc and argv are not used.
std::vector<std::string> launcher_arguments(int argc, char** argv);

}  // namespace launcher::platform
