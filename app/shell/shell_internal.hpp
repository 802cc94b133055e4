// What both window shells share besides the public interface: finding a page file, the headers it
// is served with, and the handling of a call from the page up to its answer. Only the shells
// include this.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blocking_pool.hpp"
#include "shell.hpp"

namespace shell::detail {

// The page file at `path` ("/index.html"), or null.
const Asset* find_asset(const Context& context, std::string_view path);

// The response headers of a page file, in the order they are sent: its content type, the content
// security policy, no type sniffing, no caching.
std::vector<std::pair<std::string_view, std::string>> page_headers(const Context& context,
                                                                   const Asset& asset);

// How a shell answers the page: `answer` sends a command's result for call `id` (on the window's
// thread), `post` hands a function to the window's thread.
struct Bridge {
  const CommandTable& commands;
  BlockingPool& pool;
  App& app;
  std::function<void(const std::string& id, const CommandResult& result)> answer;
  std::function<void(std::function<void()> fn)> post;
};

// A call from the page, on the window's thread: looks the command up and checks its arguments
// (answering the refusal at once), then runs it here (sync) or on the blocking pool (async), and
// answers it; an async command's answer travels back through `post`.
void handle_call(const Bridge& bridge, const std::string& id, std::string_view name,
                 std::string_view args);

}  // namespace shell::detail
