// Text helpers shared by the Windows test programs (window_probe, install_probe, args_probe):
// UTF-16 to UTF-8, and a JSON string literal.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace probe {

// `length` characters of `text`; -1 for a NUL-terminated string.
inline std::string utf8(const wchar_t* text, int length = -1) {
  if (length == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  if (length < 0) out.pop_back();  // the NUL that was counted
  return out;
}

inline std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace probe
