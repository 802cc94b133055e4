// What every command of the tool shares: its entry in the command table, its options as read from
// the command line, and the two ways it ends early: a usage error and a failure.
//
// Exit status 0 on success, 1 on a failure ("error: " and the text on standard error), 2 on a usage
// error ("wrenpatch <command>: " and the text, a blank line and the command's help on standard
// error).
#pragma once

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "long_options.hpp"
#include "wrenpatch/error.hpp"

namespace wrenpatch_cli {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A command's options as read from its command line.
struct Args {
  LongOptions options;
  bool has(std::string_view key) const {
    return options.values.contains(key) || options.flags.contains(key);
  }
  // Only for an option that has() found.
  const std::string& get(std::string_view key) const { return options.values.find(key)->second; }
  // Every value given for the option, in order (empty when it was not given).
  std::vector<std::string> get_all(std::string_view key) const {
    auto it = options.all.find(key);
    return it == options.all.end() ? std::vector<std::string>{} : it->second;
  }
  std::string get_or(std::string_view key, std::string fallback) const {
    auto it = options.values.find(key);
    return it == options.values.end() ? fallback : it->second;
  }
};

struct CommandSpec;
using RunFn = int (*)(const CommandSpec&, const Args&);

// One command of the tool. main() reads the options, answers --help, refuses a missing required
// option, and hands the rest to `run`.
struct CommandSpec {
  std::string_view name;
  std::string_view summary;  // its line in the tool's help; a '\n' continues in the same column
  std::string_view help;
  std::vector<std::string_view> valued;  // options that take a value
  std::vector<std::string_view> flags;   // options without a value
  std::vector<std::string_view> required;
  // The command works with game releases: --pubkey is a game release key, --product and --channel
  // name the releases, --url is a content store. They are checked (and HTTP set up) before `run`.
  bool game_releases = false;
  RunFn run = nullptr;
};

inline int usage_error(const CommandSpec& spec, const std::string& message) {
  std::cerr << "wrenpatch " << spec.name << ": " << message << "\n\n" << spec.help;
  return kExitUsage;
}

inline int fail(std::string_view text) {
  std::cerr << "error: " << text << "\n";
  return kExitFailure;
}

inline int fail(const wrenpatch::Error& error) { return fail(error.to_string()); }

}  // namespace wrenpatch_cli
