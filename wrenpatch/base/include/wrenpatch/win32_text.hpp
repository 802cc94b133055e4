// Texts at the Win32 boundary: UTF-8 to and from the UTF-16 that the wide calls take and give, and
// the system's message for an error code. Windows builds only (win32_text.cpp); every Win32 layer
// of the launcher (the engine's file layer, the window shell, the updater, the launcher's own)
// uses these instead of its own copies.
#pragma once

#include <string>
#include <string_view>

namespace wrenpatch::win32 {

// UTF-8 to UTF-16 and back; "" for "". Invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// FormatMessageW's text for a system error code (a GetLastError value) without its line break,
// followed by " (os error N)", so that callers and tests can tell failures apart by their code
// whatever the wording ("System error (os error N)" for a code without a message).
std::string error_text(unsigned long code);

}  // namespace wrenpatch::win32
