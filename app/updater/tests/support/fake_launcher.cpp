// A stand-in for the launcher program in the replacement test, built twice: the "old" one runs
// self_update with the real Linux replacement and restart; the "new" one only says that it ran.
// Each run appends "<variant>|<arg>|<arg>…" to the file named by WREN_TEST_MARKER.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "launcher_updater/updater.hpp"

namespace {
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}
}  // namespace

int main(int argc, char** argv) {
  using namespace launcher::updater;
  {
    std::ofstream marker(env("WREN_TEST_MARKER"), std::ios::app);
    marker << FAKE_LAUNCHER_VARIANT;
    for (int i = 1; i < argc; ++i) marker << '|' << argv[i];
    marker << '\n';
  }
  if (std::string(FAKE_LAUNCHER_VARIANT) == "new") return 0;

  UpdaterConfig config;
  config.endpoint = env("WREN_TEST_ENDPOINT");
  config.pubkey = env("WREN_TEST_PUBKEY");
  config.transport.extra_ca_file = env("WREN_TEST_CACERT");
  config.launcher_args.assign(argv + 1, argv + argc);
  SelfUpdateHooks hooks;
  hooks.restart = [&](const std::filesystem::path& executable) {
    auto error = restart_launcher(executable, config.launcher_args);
    std::fprintf(stderr, "%s\n", error.to_string().c_str());
    std::exit(4);
  };
  auto result = self_update(config, hooks);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 3;
  }
  return 0;
}
