// The option reading of every command of the tool (command.hpp): "--name VALUE" or "--name=VALUE"
// for the options that take a value, the bare name for the others.
#pragma once

#include <algorithm>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wrenpatch_cli {

struct LongOptions {
  std::map<std::string, std::string, std::less<>> values;  // the last value given wins
  // Every value of each option in the order given, for an option that may be repeated.
  std::map<std::string, std::vector<std::string>, std::less<>> all;
  std::set<std::string, std::less<>> flags;
  bool help = false;  // "--help" or "-h" came first; nothing after it is read
};

// The error is the usage line: "unknown option '…'" or "--name needs a value".
inline std::expected<LongOptions, std::string> read_long_options(
    std::span<const std::string_view> args, std::span<const std::string_view> valued,
    std::span<const std::string_view> flags = {}) {
  LongOptions out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      return out;
    }
    if (std::ranges::find(flags, arg) != flags.end()) {
      out.flags.emplace(arg);
      continue;
    }
    std::string_view key = arg;
    std::optional<std::string_view> value;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      key = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (std::ranges::find(valued, key) == valued.end()) {
      return std::unexpected("unknown option '" + std::string(arg) + "'");
    }
    if (!value) {
      if (i + 1 >= args.size()) return std::unexpected(std::string(key) + " needs a value");
      value = args[++i];
    }
    out.values[std::string(key)] = std::string(*value);
    out.all[std::string(key)].emplace_back(*value);
  }
  return out;
}

}  // namespace wrenpatch_cli
