// The window shell on Linux: GTK 3 and WebKitGTK 4.1.
//
// Every GTK and WebKit call happens on the main thread. Workers reach it only through
// `post_to_main`, which queues a function on the main loop. Once the window is gone, queued
// functions only release what they hold: nothing touches the window or its page any more.
#include <dirent.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../blocking_pool.hpp"
#include "bridge_script.hpp"
#include "../shell.hpp"
#include "../shell_internal.hpp"
#include "single_instance.hpp"

namespace shell {

namespace {

constexpr std::string_view kOrigin = "app://localhost";

// How long the end of the process waits for command workers, which were asked to stop, before it
// ends without them. Engine work stops at its next safe point, which normally takes well under a
// second; only a transfer that hangs without a byte can take longer.
constexpr std::chrono::milliseconds kWorkerJoinLimit{30'000};
// How long the end of the process waits for the web engine's processes to end once the window and
// its web context are gone, before it ends them itself.
constexpr std::chrono::milliseconds kWebProcessGrace{5'000};

// The bridge script (bridge.js, as kBridgeScript) defines `window.wren` before the page's own
// script runs. The page's CSP does not apply to it, and the page cannot replace or change the
// global afterwards.
//
// A call is a one-way message {id, cmd, args}; the shell answers it, however much later, by calling
// `__wrenSettle(id, ok, value)` in the page, which settles the call's promise: resolved with the
// parsed JSON value, or rejected with the text. So an answer needs nothing of the call's own
// JavaScript context (which belongs to WebKit and does not last) and no JavaScript value made in
// this process.


// Runs `fn` on the main thread at the next turn of the loop.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Texts handed to WebKit must be UTF-8; a system message or path may not be.
std::string valid_utf8(const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string display_failure() {
  const char* display = g_getenv("DISPLAY");
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return "no display to show it on (DISPLAY is not set)";
  }
  std::string name = display != nullptr && *display != '\0' ? display : wayland;
  return "cannot connect to the display " + name;
}

// A child process of this one, as /proc shows it.
struct Child {
  pid_t pid = 0;
  char state = '?';  // 'Z' once it has ended and waits to be reaped
  std::string name;  // the kernel's short command name
};

std::vector<Child> children() {
  std::vector<Child> found;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) continue;  // ended meanwhile
    char buffer[512];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[n] = '\0';
    // "pid (name) state ppid ...": the name may hold spaces and parentheses, so it ends at the
    // last ')'.
    const std::string_view stat(buffer, n);
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        close + 4 >= stat.size()) {
      continue;
    }
    const char state = stat[close + 2];
    const long ppid = std::strtol(buffer + close + 4, nullptr, 10);
    if (ppid != self) continue;
    found.push_back(
        {static_cast<pid_t>(pid), state, std::string(stat.substr(open + 1, close - open - 1))});
  }
  ::closedir(proc);
  return found;
}

// The answer of a folder picker, handed from the window's thread to the worker that waits on it.
struct Picked {
  std::mutex mutex;
  std::condition_variable_any ready;
  bool done = false;
  wrenpatch::Result<std::optional<std::filesystem::path>> answer = std::nullopt;

  void give(wrenpatch::Result<std::optional<std::filesystem::path>> value) {
    std::lock_guard lock(mutex);
    if (done) return;
    answer = std::move(value);
    done = true;
    ready.notify_all();
  }
};

}  // namespace

struct Application::Impl final : App {
  Impl(Context c, CommandTable t) : context(std::move(c)), commands(std::move(t)) {}

  Context context;
  CommandTable commands;
  BlockingPool pool;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::atomic<int> exit_status{0};
  // Requested when the window closes or a command asks to exit; engine work ends on it.
  std::stop_source stop;
  // Main thread: the window has closed; queued functions only release what they hold.
  bool closed = false;
  int instance_fd = -1;
  int instance_lock_fd = -1;
  // Main thread: the folder picker while it is open (one at a time), and who waits on it.
  GtkFileChooserNative* picker = nullptr;
  std::shared_ptr<Picked> picker_answer;

  // --- App: safe from any thread ---
  void emit(std::string_view event, const Json& payload) override {
    post_to_main([this, name = std::string(event), text = dump(payload)] {
      if (closed || view == nullptr) return;
      GVariantDict dict;
      g_variant_dict_init(&dict, nullptr);
      g_variant_dict_insert(&dict, "name", "s", name.c_str());
      g_variant_dict_insert(&dict, "payload", "s", text.c_str());
      webkit_web_view_call_async_javascript_function(
          view, "return window.__wrenDeliver(name, JSON.parse(payload));", -1,
          g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  wrenpatch::Result<std::filesystem::path> local_data_dir() const override {
    return shell::local_data_dir(context.identifier);
  }

  std::stop_token stopping() const override { return stop.get_token(); }

  void exit(int status) override {
    exit_status.store(status);
    stop.request_stop();
    post_to_main([this] {
      if (window != nullptr) gtk_widget_destroy(window);
    });
  }


  wrenpatch::Result<std::optional<std::filesystem::path>> choose_folder(
      const std::filesystem::path& start) override {
    auto picked = std::make_shared<Picked>();
    post_to_main([this, picked, start] { open_picker(picked, start); });
    // The window closing while the picker is open ends the wait: the player chose nothing.
    const std::stop_token closing = stop.get_token();
    std::unique_lock lock(picked->mutex);
    if (!picked->ready.wait(lock, closing, [&] { return picked->done; })) return std::nullopt;
    return std::move(picked->answer);
  }

  // --- main thread ---
  void open_picker(const std::shared_ptr<Picked>& picked, const std::filesystem::path& start) {
    if (closed || window == nullptr) {
      picked->give(std::nullopt);
      return;
    }
    if (picker != nullptr) {
      picked->give(wrenpatch::fail("a folder picker is open already"));
      return;
    }
    picker = gtk_file_chooser_native_new("Choose a folder for the game", GTK_WINDOW(window),
                                         GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose",
                                         "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(picker), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(picker), TRUE);
    // Opened at the start folder, or the nearest folder above it that exists.
    std::filesystem::path at = start;
    std::error_code ec;
    while (!std::filesystem::is_directory(at, ec) && at.has_relative_path()) at = at.parent_path();
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(picker), at.c_str());
    struct Pending {
      Impl* self;
      std::shared_ptr<Picked> picked;
    };
    g_signal_connect_data(
        picker, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          std::optional<std::filesystem::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              chosen = std::filesystem::path(name);
              g_free(name);
            }
          }
          pending->picked->give(std::move(chosen));
          // The window's end may have taken the picker over already (and releases it then).
          if (pending->self->picker == GTK_FILE_CHOOSER_NATIVE(dialog)) {
            pending->self->picker = nullptr;
            pending->self->picker_answer = nullptr;
            g_object_unref(dialog);
          }
        }),
        new Pending{this, picked},
        [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
        G_CONNECT_DEFAULT);
    picker_answer = picked;
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(picker));
  }

  // Closes the folder picker if one is open; the worker waiting on it is told the player chose
  // nothing.
  void close_picker() {
    if (picker == nullptr) return;
    GtkFileChooserNative* open = std::exchange(picker, nullptr);
    if (picker_answer) std::exchange(picker_answer, nullptr)->give(std::nullopt);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open));
    g_object_unref(open);
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string_view uri_view = uri != nullptr ? uri : "";
    const char* path = webkit_uri_scheme_request_get_path(request);
    const Asset* asset = nullptr;
    // Only the launcher's own window, and only the app's own origin, get the files.
    if (webkit_uri_scheme_request_get_web_view(request) == view && path != nullptr &&
        uri_view.starts_with(std::string(kOrigin) + "/")) {
      asset = detail::find_asset(context, path);
    }
    wrenpatch::Result<std::string> bytes =
        asset != nullptr ? unpack(*asset) : wrenpatch::fail("not found");
    if (!bytes) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s",
                                  path != nullptr ? path : "?", bytes.error().to_string().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* owned = new std::string(std::move(*bytes));
    GBytes* gbytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // The content type must travel in the headers: once headers are set, WebKit ignores the
    // response's separate content type, and without it scripts and styles are refused.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : detail::page_headers(context, *asset)) {
      soup_message_headers_append(headers, std::string(name).c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(gbytes);
  }

  void on_scheme_request(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const Context::Testing& t = context.testing;
    if (!t.hold_suffix.empty() && t.hold_ms > 0 && path != nullptr &&
        std::string_view(path).ends_with(t.hold_suffix)) {
      g_object_ref(request);
      struct Held {
        Impl* self;
        WebKitURISchemeRequest* request;
      };
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, static_cast<guint>(t.hold_ms),
          [](gpointer data) -> gboolean {
            auto* held = static_cast<Held*>(data);
            held->self->serve(held->request);
            return G_SOURCE_REMOVE;
          },
          new Held{this, request},
          [](gpointer data) {
            auto* held = static_cast<Held*>(data);
            g_object_unref(held->request);
            delete held;
          });
      return;
    }
    serve(request);
  }

  // Answers the page's call `id` (main thread). After the window closed there is no page left to
  // answer, and nothing is done.
  void answer(const std::string& id, const CommandResult& r) {
    if (closed || view == nullptr) return;
    const std::string value = valid_utf8(r ? dump(*r) : r.error());
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "id", "s", id.c_str());
    // (Arguments may be strings and numbers, not booleans.)
    g_variant_dict_insert(&dict, "outcome", "s", r ? "ok" : "error");
    g_variant_dict_insert(&dict, "value", "s", value.c_str());
    webkit_web_view_call_async_javascript_function(
        view, "return window.__wrenSettle(id, outcome === 'ok', value);", -1,
        g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static std::string string_property(JSCValue* object, const char* name, bool& ok) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::string out;
    if (v != nullptr && jsc_value_is_string(v)) {
      gchar* s = jsc_value_to_string(v);
      out = s;
      g_free(s);
    } else {
      ok = false;
    }
    if (v != nullptr) g_object_unref(v);
    return out;
  }

  // A call from the page: look the command up, check its arguments, then run it here (sync) or on
  // the blocking pool (async) and answer it. The message is only read here, during the signal;
  // nothing of it is kept.
  void on_message(JSCValue* message) {
    bool ok = jsc_value_is_object(message);
    const std::string id = ok ? string_property(message, "id", ok) : "";
    if (!ok) return;  // not a call that can be answered
    std::string name = string_property(message, "cmd", ok);
    std::string args = ok ? string_property(message, "args", ok) : "";
    if (!ok) {
      answer(id, std::unexpected("malformed bridge message"));
      return;
    }
    detail::handle_call(
        {commands, pool, *this,
         [this](const std::string& call, const CommandResult& result) { answer(call, result); },
         post_to_main},
        id, name, args);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && std::string_view(uri).starts_with(std::string(kOrigin) + "/")) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
    }
    // Anything else (another origin, a new window) is refused.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  void set_icons() {
    GList* list = nullptr;
    for (const Asset& icon : context.icons) {
      auto bytes = unpack(icon);
      if (!bytes) continue;
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()),
                                  bytes->size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
          list = g_list_append(list, g_object_ref(pixbuf));
        }
      } else {
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      g_object_unref(loader);
    }
    if (list != nullptr) {
      gtk_window_set_icon_list(GTK_WINDOW(window), list);
      g_list_free_full(list, g_object_unref);
    }
  }

  // Claims this user's single instance for the data folder; gives `other_instance` when a running
  // launcher took the activation, nothing when this one goes on to open its window.
  std::optional<Opened> claim_instance(const std::filesystem::path& data_dir) {
    InstanceClaim claim = claim_single_instance(context.identifier, data_dir);
    switch (claim.outcome) {
      case InstanceClaim::Outcome::other_instance:
        return Opened::other_instance;
      case InstanceClaim::Outcome::unconfirmed:
        // Better a second window than none: the engine's lock on the game folder still keeps two
        // updates apart.
        std::fprintf(stderr,
                     "the launcher cannot make sure that it runs only once (%s); it opens its "
                     "window anyway\n",
                     claim.reason.c_str());
        break;
      case InstanceClaim::Outcome::claimed:
        instance_fd = claim.listen_fd;
        instance_lock_fd = claim.lock_fd;
        g_unix_fd_add(
            instance_fd, G_IO_IN,
            [](gint fd, GIOCondition, gpointer data) -> gboolean {
              auto* self = static_cast<Impl*>(data);
              if (take_activation(fd) && self->window != nullptr) {
                gtk_window_present_with_time(GTK_WINDOW(self->window), GDK_CURRENT_TIME);
              }
              return G_SOURCE_CONTINUE;
            },
            this);
        break;
    }
    return std::nullopt;
  }

  // The web context and the page's content manager: the app: scheme, the command bridge (and in
  // test builds the console channel), the bridge script.
  wrenpatch::Result<WebKitUserContentManager*> make_content() {
    // An own, ephemeral web context: the page's files come from the program, and nothing of the
    // web engine's caches or storage is written to disk.
    web_context = webkit_web_context_new_ephemeral();
    // The page never navigates: no back-forward or page cache is worth keeping.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        web_context, "app",
        [](WebKitURISchemeRequest* request, gpointer data) {
          static_cast<Impl*>(data)->on_scheme_request(request);
        },
        this, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler(content, "wren")) {
      g_object_unref(content);
      return wrenpatch::fail("the command bridge could not be registered");
    }
    g_signal_connect(content, "script-message-received::wren",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    gpointer data) {
                       static_cast<Impl*>(data)->on_message(
                           webkit_javascript_result_get_js_value(result));
                     }),
                     this);
    if (context.testing.console_to_stderr) {
      // Test builds only: a one-way channel whose messages are printed as lines on standard error.
      webkit_user_content_manager_register_script_message_handler(content, "wrenlog");
      g_signal_connect(content, "script-message-received::wrenlog",
                       G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result,
                                      gpointer) {
                         gchar* text =
                             jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                         std::fprintf(stderr, "%s\n", text);
                         std::fflush(stderr);
                         g_free(text);
                       }),
                       nullptr);
    }
    WebKitUserScript* script = webkit_user_script_new(
        kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    return content;
  }

  // The web view over `content` (whose reference it takes), in the window's background colour.
  wrenpatch::Status make_view(WebKitUserContentManager* content) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, context.window.devtools);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                context.testing.console_to_stderr);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // One small page: drawing it without the GPU compositor keeps a graphics stack (and, where
    // there is no GPU, a software renderer) out of the web process, which roughly halves its
    // memory, at no visible cost for this page.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                        "user-content-manager", content, "settings", settings,
                                        nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    if (view == nullptr) return wrenpatch::fail("the web view could not be created");

    const WindowConfig& w = context.window;
    GdkRGBA background{((w.background_rgb >> 16) & 0xff) / 255.0,
                       ((w.background_rgb >> 8) & 0xff) / 255.0, (w.background_rgb & 0xff) / 255.0,
                       1.0};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    return {};
  }

  // The window around the view: title, size, icons, no maximising, and closing on a polite request
  // to end.
  void make_window() {
    const WindowConfig& w = context.window;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    // The window itself is painted before the web view's first frame: give it the same colour so
    // that nothing light flashes up while the page loads.
    {
      char css[64];
      std::snprintf(css, sizeof css, "window { background-color: #%06X; }",
                    static_cast<unsigned>(w.background_rgb & 0xffffff));
      GtkCssProvider* provider = gtk_css_provider_new();
      gtk_css_provider_load_from_data(provider, css, -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                     GTK_STYLE_PROVIDER(provider),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(provider);
    }
    gtk_widget_set_size_request(GTK_WIDGET(view), w.width, w.height);
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
    if (w.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    set_icons();
    if (!w.maximizable) {
      g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         auto functions = static_cast<GdkWMFunction>(
                             GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE |
                             (self->context.window.resizable ? GDK_FUNC_RESIZE : 0));
                         gdk_window_set_functions(gtk_widget_get_window(widget), functions);
                       }),
                       this);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       self->closed = true;
                       self->stop.request_stop();
                       // A picker still open goes with the window; its worker has stopped waiting.
                       self->close_picker();
                       self->view = nullptr;
                       self->window = nullptr;
                       gtk_main_quit();
                     }),
                     this);
    // A polite request to end (the session ending, `kill`) closes the window like its close button.
    auto close_window = +[](gpointer data) -> gboolean {
      auto* self = static_cast<Impl*>(data);
      // An open picker holds the window's input (it is modal), the request to close included.
      self->close_picker();
      if (self->window != nullptr) gtk_window_close(GTK_WINDOW(self->window));
      return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGTERM, close_window, this);
    g_unix_signal_add(SIGINT, close_window, this);

  }

  wrenpatch::Result<Opened> open() {
    if (!gtk_init_check(nullptr, nullptr)) return wrenpatch::fail(display_failure());

    auto data_dir = local_data_dir();
    if (!data_dir) return std::unexpected(std::move(data_dir).error());
    if (auto other = claim_instance(*data_dir)) return *other;
    auto content = make_content();
    if (!content) return std::unexpected(std::move(content).error());
    if (auto made = make_view(*content); !made) return std::unexpected(std::move(made).error());
    make_window();
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, (std::string(kOrigin) + context.window.page).c_str());
    return Opened::window;
  }

  int run() {
    if (window != nullptr) gtk_main();
    closed = true;
    const int status = exit_status.load();
    stop.request_stop();
    // The window is gone: a launcher started from now on opens its own window rather than handing
    // over to this one. (The engine's lock keeps its work apart from what is still ending here.)
    // The signal watches go too: a second request to end now ends the process.
    while (g_source_remove_by_user_data(this)) {
    }
    if (instance_fd >= 0) ::close(instance_fd);
    if (instance_lock_fd >= 0) ::close(instance_lock_fd);
    instance_fd = instance_lock_fd = -1;
    // Engine work ends at its next safe point once asked to; the workers are then joined. Only
    // when one does not come back in time does the process end at once, without running static
    // destructors so that no worker races them; the engine's marker makes the next start resume
    // an update cut off like that.
    if (!pool.stop(kWorkerJoinLimit)) {
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(status);
    }
    close_web_engine();
    return status;
  }

  // Lets every queued function run (after the close they only release what they hold), releases
  // the web context, and waits until the web engine's processes have ended and been reaped, so
  // that the caller may replace this program with another one right away.
  void close_web_engine() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (web_context != nullptr) {
      g_object_unref(web_context);
      web_context = nullptr;
    }
    // The processes end when their connections to this one close, and GLib reaps them as they
    // end. Any still there after the grace are ended here, and reaped if nobody else does.
    if (wait_for_children(kWebProcessGrace)) return;
    for (const Child& c : children()) {
      if (c.state != 'Z' && c.name.starts_with("WebKit")) ::kill(c.pid, SIGKILL);
    }
    if (wait_for_children(std::chrono::milliseconds(1000))) return;
    for (const Child& c : children()) {
      if (c.state == 'Z') ::waitpid(c.pid, nullptr, WNOHANG);
    }
  }

  // True once this process has no child processes left (none running, none unreaped).
  static bool wait_for_children(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (children().empty()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

Application::Application(Context context, CommandTable commands)
    : impl_(std::make_unique<Impl>(std::move(context), std::move(commands))) {}

Application::~Application() = default;

wrenpatch::Result<Application::Opened> Application::open() { return impl_->open(); }

int Application::run() { return impl_->run(); }

}  // namespace shell
