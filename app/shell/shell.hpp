// The window shell: one window showing the launcher page from files compiled into the program, a
// command bridge from the page to the backend, and events from the backend to the page.
//
// The backend describes its commands in a `CommandTable` and its settings in a `Context`; the shell
// does everything that depends on the operating system and its web view (GTK 3 + WebKitGTK on
// Linux). Nothing in this header names a GTK, WebKit or Win32 type, so commands, the progress relay
// and the updater build against it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "wrenpatch/error.hpp"

namespace shell {

// Command arguments, results and event payloads. Object keys keep their insertion order.
using Json = nlohmann::ordered_json;

// What a command gives back: a JSON value for the page, or the text the page's promise rejects with.
using CommandResult = std::expected<Json, std::string>;

// The running application as a command sees it. Every call is safe from any thread.
class App {
 public:
  virtual ~App() = default;
  // Broadcasts `event` with `payload` to every listener of the page. Returns at once; the page
  // receives it on the window's thread. Failures (no window any more, a page not yet listening)
  // are ignored.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // The per-application local data folder (on Linux `$XDG_DATA_HOME`, else `~/.local/share`, joined
  // with the identifier). Resolving creates nothing on disk.
  virtual wrenpatch::Result<std::filesystem::path> local_data_dir() const = 0;
  // Asks the shell to close the window and end the process with `status` once the event loop has
  // stopped and the command workers are done.
  virtual void exit(int status) = 0;
  // Requested once the window has closed and the launcher is ending: long work (an update) should
  // end at its next safe point. The default never requests a stop.
  virtual std::stop_token stopping() const { return {}; }
  // Shows the system's own folder picker over the window, opened at `start` (or the nearest
  // folder above it that exists), and gives the folder the player picked, or nothing when they
  // cancelled. Blocks the calling thread until the picker closes: call it from a command worker,
  // never from the window's thread. Fails when no picker can be shown; the default has none.
  virtual wrenpatch::Result<std::optional<std::filesystem::path>> choose_folder(
      const std::filesystem::path& start) {
    (void)start;
    return wrenpatch::fail("this launcher has no folder picker");
  }
};

// How a command runs. A synchronous command runs on the window's thread inside the bridge's handler
// (it must be quick); an asynchronous one runs on a worker of the shell's blocking pool, so it may
// block for as long as it needs.
enum class Mode { sync, async };

// Arguments that the bridge checks before a command runs; a call that lacks one or gives it with
// another type is refused with an argument-error text and the handler is not called.
enum class ArgType { boolean, string, number };
struct Arg {
  std::string name;
  ArgType type = ArgType::boolean;
};

struct Command {
  std::string name;
  Mode mode = Mode::async;
  std::vector<Arg> args;
  // Receives the call's arguments (a JSON object holding at least the declared ones, with their
  // declared types) and the application.
  std::function<CommandResult(const Json& args, App& app)> handler;
};

// The commands the page may invoke; any other name is refused.
class CommandTable {
 public:
  explicit CommandTable(std::vector<Command> commands) : commands_(std::move(commands)) {}

  // Finds `name` and checks `args_json` (the page's arguments as JSON text). Gives the command and
  // the decoded arguments, or the refusal text: "no such command: <name>", or an argument error.
  struct Call {
    const Command* command = nullptr;
    Json args;
  };
  std::expected<Call, std::string> resolve(std::string_view name,
                                           std::string_view args_json) const;

  const std::vector<Command>& commands() const { return commands_; }

 private:
  std::vector<Command> commands_;
};

// Runs a command's handler, turning anything it throws into the failed-task text, so that no
// exception leaves a worker thread.
CommandResult run_command(const Command& command, const Json& args, App& app);

// One file of the page, stored Brotli-compressed in the program.
struct Asset {
  std::string_view path;  // "/index.html", "/fonts/cinzel-700.woff2", ...
  std::string_view mime;  // content type sent with it
  const unsigned char* packed = nullptr;
  std::size_t packed_size = 0;
  std::size_t size = 0;  // unpacked length
};

// The asset's bytes, unpacked; an error when the stored data does not unpack to exactly `size`.
wrenpatch::Result<std::string> unpack(const Asset& asset);

// The one window.
struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 0;  // inner size in logical pixels
  int height = 0;
  bool resizable = false;
  bool maximizable = false;
  bool centered = true;
  std::uint32_t background_rgb = 0;  // opaque colour shown before the page paints, 0xRRGGBB
  bool devtools = false;
  std::string page = "/index.html";  // the first page, served from the assets
};

// What the shell is built from: identity, window, page files, policy. Built once at start-up.
struct Context {
  std::string product_name;
  std::string identifier;  // names the local data folder and the single-instance key
  std::string version;
  WindowConfig window;
  std::string content_security_policy;  // sent with every page file
  std::span<const Asset> assets;
  std::span<const Asset> icons;  // PNG images of the window icon, any sizes

  // Switches for the window tests; a release build leaves them at their defaults.
  struct Testing {
    bool console_to_stderr = false;  // the page's console messages go to standard error
    std::string hold_suffix;         // requests for paths ending so are answered late...
    int hold_ms = 0;                 // ...by this long
  } testing;
};

// Checks a context before use: the window's size and label, the first page among the assets, every
// asset unpacking to its recorded size. The error names what is wrong.
wrenpatch::Status validate(const Context& context);

// The per-application local data folder for `identifier`, as `App::local_data_dir` gives it.
wrenpatch::Result<std::filesystem::path> local_data_dir(std::string_view identifier);

// The application: one window, its bridge, the blocking worker pool and the event loop. Lives on
// the main thread; `open` and `run` are called from it once each, in that order.
class Application {
 public:
  Application(Context context, CommandTable commands);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  enum class Opened { window, other_instance };
  // Connects to the display and opens the window, which starts loading the first page. When the
  // launcher of this user already runs for the same data folder (compared as canonical paths),
  // brings that window to the front and gives `other_instance` without opening one. When that can
  // be neither confirmed nor ruled out (another user squats the claim, the running launcher does
  // not answer), it says so on standard error and opens the window anyway. Fails with the reason
  // when the window cannot open.
  wrenpatch::Result<Opened> open();

  // Runs the event loop until the window closes or a command asks to exit, and gives the exit
  // status (0 after the window was closed). On the way out it releases the single-instance claim
  // (a launcher started now opens its own window), requests `App::stopping()`, so that engine
  // work ends at its next safe point (an update keeps its marker and resumes on the next start),
  // and joins the command workers; commands still queued run and see the stop at once. Before it
  // returns, the window, its web view and the web engine's processes are gone and reaped, so the
  // caller may replace the process with a new launcher (exec) right away. Only when a worker has not come back after a generous
  // limit (a transfer hanging without a byte) does the process end at once with the status,
  // before any static object is destroyed, leaving the game folder as a crash would (which the
  // engine resumes from).
  int run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
