// Process creation for the game launch: the one place that starts another program.
//
// Linux: posix_spawn (process_posix.cpp). Windows: CreateProcessW (process_win32.cpp). Both behind
// the same call.
#pragma once

#include <filesystem>

#include "wrenpatch/error.hpp"

namespace launcher::platform {

// Starts `program` with no arguments (only its own path as the first word of its command line),
// `working_dir` as its current folder, this process's environment and standard input, output and
// error, and returns without waiting for it.
//
// The new process is on its own: it is not a child that this process must collect (it never
// becomes a zombie of the launcher), it keeps running when this process ends or its process group
// is signalled, it starts with default signal handling, and it inherits no open descriptor beyond
// the three standard streams.
//
// On failure (a missing program, one that may not be run, a missing working folder, no resources)
// nothing was started and the error is the system's text followed by " (os error N)".
// Safe to call from any thread.
wrenpatch::Status start_detached(const std::filesystem::path& program,
                                 const std::filesystem::path& working_dir);

}  // namespace launcher::platform
