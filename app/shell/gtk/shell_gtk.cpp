// The window shell on Linux: GTK 3 and WebKitGTK 4.1.
//
// Every GTK and WebKit call happens on the main thread. Workers reach it only through
// `post_to_main`, which queues a function on the main loop; functions queued after the loop has
// stopped never run, so nothing touches the window once it is gone.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "../blocking_pool.hpp"
#include "../shell.hpp"
#include "single_instance.hpp"

namespace shell {

namespace {

constexpr std::string_view kOrigin = "app://localhost";

// How long the end of the process waits for command workers before it ends without them.
constexpr std::chrono::milliseconds kWorkerGrace{500};

// Defines `window.wren` before the page's own script runs. The page's CSP does not apply to this
// script, and the page cannot replace or change the global afterwards.
constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  const channel = window.webkit.messageHandlers.wren;
  const listeners = new Map();
  let nextId = 1;
  const text = (e) => (e instanceof Error ? e.message : String(e));
  const invoke = (cmd, args) => {
    let encoded;
    try {
      encoded = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(text(e));
    }
    return channel.postMessage({ cmd: String(cmd), args: encoded === undefined ? 'null' : encoded })
      .then((reply) => JSON.parse(reply), (e) => { throw text(e); });
  };
  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const name = String(event);
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => { const set = listeners.get(name); if (set) set.delete(id); });
  };
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return 0;
    for (const handler of [...set.values()]) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
    return set.size;
  };
  Object.defineProperty(window, 'wren', { value: Object.freeze({ invoke, listen }), enumerable: true });
  Object.defineProperty(window, '__wrenDeliver', { value: deliver });
})();)JS";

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
  int instance_fd = -1;

  // --- App: safe from any thread ---
  void emit(std::string_view event, const Json& payload) override {
    post_to_main([this, name = std::string(event), text = dump(payload)] {
      if (view == nullptr) return;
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

  void exit(int status) override {
    exit_status.store(status);
    post_to_main([this] {
      if (window != nullptr) gtk_widget_destroy(window);
    });
  }

  // --- main thread ---
  const Asset* find_asset(std::string_view path) const {
    for (const Asset& a : context.assets) {
      if (a.path == path) return &a;
    }
    return nullptr;
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string_view uri_view = uri != nullptr ? uri : "";
    const char* path = webkit_uri_scheme_request_get_path(request);
    const Asset* asset = nullptr;
    // Only the launcher's own window, and only the app's own origin, get the files.
    if (webkit_uri_scheme_request_get_web_view(request) == view && path != nullptr &&
        uri_view.starts_with(std::string(kOrigin) + "/")) {
      asset = find_asset(path);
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
    soup_message_headers_append(headers, "Content-Type", std::string(asset->mime).c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                context.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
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

  static void reply_with(WebKitScriptMessageReply* reply, JSCContext* js, const CommandResult& r) {
    if (r) {
      JSCValue* value = jsc_value_new_string(js, valid_utf8(dump(*r)).c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, valid_utf8(r.error()).c_str());
    }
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
  // the blocking pool (async) and answer the page's promise.
  void on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(message);
    bool ok = jsc_value_is_object(message);
    std::string name = ok ? string_property(message, "cmd", ok) : "";
    std::string args = ok ? string_property(message, "args", ok) : "";
    if (!ok) {
      reply_with(reply, js, std::unexpected("malformed bridge message"));
      return;
    }
    auto call = commands.resolve(name, args);
    if (!call) {
      reply_with(reply, js, std::unexpected(call.error()));
      return;
    }
    if (call->command->mode == Mode::sync) {
      reply_with(reply, js, run_command(*call->command, call->args, *this));
      return;
    }
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    const Command* command = call->command;
    bool started = pool.submit([this, command, args = std::move(call->args), reply, js] {
      CommandResult result = run_command(*command, args, *this);
      post_to_main([reply, js, result = std::move(result)] {
        reply_with(reply, js, result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
    if (!started) {
      reply_with(reply, js, std::unexpected("the launcher is closing"));
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    }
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

  wrenpatch::Result<Opened> open() {
    if (!gtk_init_check(nullptr, nullptr)) return wrenpatch::fail(display_failure());

    auto data_dir = local_data_dir();
    if (!data_dir) return std::unexpected(std::move(data_dir).error());
    auto claimed = claim_single_instance(context.identifier, *data_dir);
    if (!claimed) return std::unexpected(std::move(claimed).error());
    if (*claimed < 0) return Opened::other_instance;
    instance_fd = *claimed;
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
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "wren",
                                                                               nullptr)) {
      g_object_unref(content);
      return wrenpatch::fail("the command bridge could not be registered");
    }
    g_signal_connect(content, "script-message-with-reply-received::wren",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                       static_cast<Impl*>(data)->on_message(message, reply);
                       return TRUE;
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
                       self->view = nullptr;
                       self->window = nullptr;
                       gtk_main_quit();
                     }),
                     this);
    // A polite request to end (the session ending, `kill`) closes the window like its close button.
    auto close_window = +[](gpointer data) -> gboolean {
      auto* self = static_cast<Impl*>(data);
      if (self->window != nullptr) gtk_window_close(GTK_WINDOW(self->window));
      return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGTERM, close_window, this);
    g_unix_signal_add(SIGINT, close_window, this);

    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, (std::string(kOrigin) + w.page).c_str());
    return Opened::window;
  }

  int run() {
    if (window != nullptr) gtk_main();
    // The window is gone. Commands still running get a short while to finish; an update in the
    // middle of its work does not, and the process ends without running static destructors, so
    // no worker races them. The engine's marker makes the next start resume that update.
    const int status = exit_status.load();
    if (!pool.stop(kWorkerGrace)) {
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(status);
    }
    return status;
  }
};

Application::Application(Context context, CommandTable commands)
    : impl_(std::make_unique<Impl>(std::move(context), std::move(commands))) {}

Application::~Application() = default;

wrenpatch::Result<Application::Opened> Application::open() { return impl_->open(); }

int Application::run() { return impl_->run(); }

}  // namespace shell
