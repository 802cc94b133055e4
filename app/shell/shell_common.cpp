// The parts of the shell that do not depend on the operating system: the command table's lookup and
// argument check, running a handler and answering the page's calls, unpacking, finding and serving
// the embedded page files.
#include <brotli/decode.h>

#include <exception>
#include <string>

#include "shell.hpp"
#include "shell_internal.hpp"

namespace shell {

namespace {

const char* type_name(ArgType type) {
  switch (type) {
    case ArgType::boolean:
      return "a boolean (true or false)";
    case ArgType::string:
      return "a string";
    case ArgType::number:
      return "a number";
  }
  return "a value";
}

bool has_type(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::boolean:
      return value.is_boolean();
    case ArgType::string:
      return value.is_string();
    case ArgType::number:
      return value.is_number();
  }
  return false;
}

}  // namespace

std::expected<CommandTable::Call, std::string> CommandTable::resolve(
    std::string_view name, std::string_view args_json) const {
  const Command* command = nullptr;
  for (const Command& c : commands_) {
    if (c.name == name) {
      command = &c;
      break;
    }
  }
  if (command == nullptr) return std::unexpected("no such command: " + std::string(name));

  Call call{command, Json::object()};
  if (!args_json.empty()) {
    call.args = Json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (call.args.is_discarded() || !call.args.is_object()) {
      return std::unexpected("invalid arguments for " + command->name +
                             ": the arguments must be an object");
    }
  }
  for (const Arg& arg : command->args) {
    auto it = call.args.find(arg.name);
    if (it == call.args.end()) {
      return std::unexpected("invalid arguments for " + command->name + ": missing " + arg.name +
                             ", which must be " + type_name(arg.type));
    }
    if (!has_type(*it, arg.type)) {
      return std::unexpected("invalid arguments for " + command->name + ": " + arg.name +
                             " must be " + type_name(arg.type));
    }
  }
  return call;
}

CommandResult run_command(const Command& command, const Json& args, App& app) {
  try {
    return command.handler(args, app);
  } catch (const std::exception& e) {
    return std::unexpected("the command " + command.name + " stopped unexpectedly: " + e.what());
  } catch (...) {
    return std::unexpected("the command " + command.name + " stopped unexpectedly");
  }
}

wrenpatch::Result<std::string> unpack(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t out_size = out.size();
  // The decoder refuses output that does not fit, so a stored size that is too small fails here
  // too; one that is too large shows up as a short result.
  if (BrotliDecoderDecompress(asset.packed_size, asset.packed, &out_size,
                              reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != asset.size) {
    return wrenpatch::fail("the embedded file " + std::string(asset.path) + " is damaged");
  }
  return out;
}

wrenpatch::Status validate(const Context& context) {
  const WindowConfig& w = context.window;
  if (w.label.empty() || w.width <= 0 || w.height <= 0) {
    return wrenpatch::fail("the window \"" + w.label + "\" has no label or no size");
  }
  // The first page may carry a query or fragment; its file is the part before them.
  const std::string_view page_file =
      std::string_view(w.page).substr(0, std::string_view(w.page).find_first_of("?#"));
  bool page_found = false;
  for (const Asset& asset : context.assets) {
    if (asset.path == page_file) page_found = true;
    if (auto bytes = unpack(asset); !bytes) return std::unexpected(bytes.error());
  }
  if (!page_found) {
    return wrenpatch::fail("the page " + w.page + " is not among the embedded files");
  }
  for (const Asset& icon : context.icons) {
    if (auto bytes = unpack(icon); !bytes) return std::unexpected(bytes.error());
  }
  return {};
}

namespace detail {

const Asset* find_asset(const Context& context, std::string_view path) {
  for (const Asset& a : context.assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::vector<std::pair<std::string_view, std::string>> page_headers(const Context& context,
                                                                   const Asset& asset) {
  return {{"Content-Type", std::string(asset.mime)},
          {"Content-Security-Policy", context.content_security_policy},
          {"X-Content-Type-Options", "nosniff"},
          {"Cache-Control", "no-store"}};
}

void handle_call(const Bridge& bridge, const std::string& id, std::string_view name,
                 std::string_view args) {
  auto call = bridge.commands.resolve(name, args);
  if (!call) {
    bridge.answer(id, std::unexpected(call.error()));
    return;
  }
  if (call->command->mode == Mode::sync) {
    bridge.answer(id, run_command(*call->command, call->args, bridge.app));
    return;
  }
  const Command* command = call->command;
  auto started = bridge.pool.submit([command, args = std::move(call->args), id, &app = bridge.app,
                                     answer = bridge.answer, post = bridge.post] {
    CommandResult result = run_command(*command, args, app);
    post([answer, id, result = std::move(result)] { answer(id, result); });
  });
  if (!started) bridge.answer(id, std::unexpected(started.error().to_string()));
}

}  // namespace detail

}  // namespace shell
