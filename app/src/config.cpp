// The compiled-in configuration. Values that differ per deployment come from the build
// (WREN_CONTENT_URL, WREN_CONTENT_PUBKEY, WREN_CONTENT_PRODUCT, WREN_CONTENT_CHANNEL,
// WREN_UPDATE_ENDPOINT, WREN_UPDATE_PUBKEY, see app/CMakeLists.txt).
//
// The test build of the launcher (WREN_TEST_BUILD, a separate executable that release packaging
// never ships) also takes a few settings from the environment so that window tests can point it at
// a loopback server and their own pages.
#include "config.hpp"

#include <cstdlib>

#include "assets.hpp"
#include "build_settings.hpp"
#include "wrenpatch/release_signature.hpp"

namespace launcher {

namespace {

#ifdef WREN_TEST_BUILD
std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::move(fallback);
}
#endif

Config build() {
  Config c;
  c.product_name = "Wren Sagas";
  c.version = WREN_LAUNCHER_VERSION;  // the build's WREN_VERSION
  c.identifier = "com.wrensagas.launcher";
  c.content_url = WREN_CONTENT_URL;
  c.content_pubkey = WREN_CONTENT_PUBKEY;
  c.content_product = WREN_CONTENT_PRODUCT;
  c.content_channel = WREN_CONTENT_CHANNEL;
  c.platform = WRENPATCH_PLATFORM_NAME;
  c.game_folder_name = "game";

  c.updater.endpoint = WREN_UPDATE_ENDPOINT;
  c.updater.pubkey = WREN_UPDATE_PUBKEY;

  shell::Context& s = c.shell;
  s.product_name = c.product_name;
  s.identifier = c.identifier;
  s.version = c.version;
  s.window.label = "main";
  s.window.title = "Wren Sagas";
  s.window.width = 960;
  s.window.height = 560;
  s.window.resizable = false;
  s.window.maximizable = false;
  s.window.centered = true;
  s.window.background_rgb = 0x06050B;
  s.window.devtools = false;
  s.window.page = "/index.html";
  s.content_security_policy =
      "default-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'";
  s.assets = page_assets();
  s.icons = icon_assets();

#ifdef WREN_TEST_BUILD
  c.content_url = env_or("WREN_TEST_CONTENT_URL", c.content_url);
  c.content_pubkey = env_or("WREN_TEST_CONTENT_PUBKEY", c.content_pubkey);
  // Tests never reach out for the real update endpoint: by default the test build asks a loopback
  // port where nothing listens, so its self-update check fails at once and ends quietly.
  c.updater.endpoint =
      env_or("WREN_TEST_UPDATE_ENDPOINT", "https://127.0.0.1:9/launcher/latest.json");
  // The self-update tests sign releases with a key of their own and serve them over plain http
  // from 127.0.0.1.
  c.updater.pubkey = env_or("WREN_TEST_UPDATE_PUBKEY", c.updater.pubkey);
  c.updater.allow_insecure_transport = true;
  // A staging update server whose certificate comes from a CA of the studio's own.
  c.updater.extra_ca_file = env_or("WREN_TEST_EXTRA_CA", "");
  s.window.page = env_or("WREN_TEST_PAGE", s.window.page);
  c.move_file_by_file = !env_or("WREN_TEST_MOVE_BY_COPY", "").empty();
  s.testing.console_to_stderr = true;
  s.testing.hold_suffix = "-held.html";
  s.testing.hold_ms = std::atoi(env_or("WREN_TEST_HOLD_MS", "3000").c_str());
#endif
  return c;
}

}  // namespace

const Config& config() {
  static const Config instance = build();
  return instance;
}

wrenpatch::Status validate(const Config& config) {
  const std::vector<std::string> urls = content_urls(config.content_url);
  if (urls.empty()) return wrenpatch::fail("no content server is set");
  for (const std::string& url : urls) {
    if (!content_url_allowed(url)) {
      return wrenpatch::fail("the content server must be an https URL (plain http only to "
                             "127.0.0.1 or localhost): " + url);
    }
  }
  if (!config.content_pubkey.empty()) {
    if (auto key = wrenpatch::check_content_key(config.content_pubkey); !key) {
      return std::unexpected(std::move(key.error()).context("the game release key is unusable"));
    }
    if (auto name = wrenpatch::check_release_name(config.content_product); !name) {
      return std::unexpected(std::move(name.error()).context("the game's product name is unusable"));
    }
    if (auto name = wrenpatch::check_release_name(config.content_channel); !name) {
      return std::unexpected(std::move(name.error()).context("the game's channel is unusable"));
    }
  }
  return shell::validate(config.shell);
}

}  // namespace launcher
