// The terminal on standard input: whether there is one, and reading a line from it without
// showing what is typed (a password). Everything that differs between Linux and Windows lives
// behind this header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "wrenpatch/error.hpp"

namespace wrenpatch::platform {

// Whether standard input is a terminal (on Windows: a console).
bool stdin_is_terminal();

// The longest line read_hidden_line accepts, in bytes.
inline constexpr std::size_t kMaxHiddenLine = 1023;

// Writes `prompt` to standard error, reads one line from the terminal on standard input with echo
// off, turns echo back on (also when the program is interrupted meanwhile on POSIX) and ends the
// prompt's line. Returns the line without its line ending, in UTF-8. Fails when standard input is
// no terminal, at the end of input before a line ending, or for a line over kMaxHiddenLine bytes.
// The text is secret: the caller wipes it (sodium_memzero) when done; nothing else keeps a copy.
Result<std::string> read_hidden_line(std::string_view prompt);

}  // namespace wrenpatch::platform
