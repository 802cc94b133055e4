// The launcher's entry point: build the compiled-in settings, open the window, run until it closes.
//
// Exit status: 0 when the window closes (or a command ends the launcher), also when another
// launcher was already running and has been brought to the front; 101 when the window cannot open
// or the compiled-in settings are unusable; 1 when a self-update replaced the launcher and the new
// one could not be started in this process's place. A successful restart never returns here.
#include <cstdio>
#include <string>

#include "commands.hpp"
#include "config.hpp"
#include "shell.hpp"
#include "wrenpatch/patcher.hpp"

namespace {

constexpr int kStartupFailure = 101;
constexpr int kRestartFailure = 1;

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  // The launcher reads no arguments of its own; a self-update restarts it with the same ones.
  launcher::remember_start_arguments(argc, argv);
  const launcher::Config& config = launcher::config();
  if (auto valid = launcher::validate(config); !valid) {
    say("creating the compiled-in context failed: " + valid.error().to_string());
    return kStartupFailure;
  }
  // HTTP set-up happens once, before any command worker can start.
  wrenpatch::global_http_init();

  shell::Application app(config.shell, launcher::command_table(config));
  auto opened = app.open();
  if (!opened) {
    say("the launcher window could not open: " + opened.error().to_string());
    return kStartupFailure;
  }
  if (*opened == shell::Application::Opened::other_instance) return 0;
  const int status = app.run();
  // The window, the web engine's processes and the command workers are gone now: nothing of them
  // can leak into the new launcher that a self-update may have asked to start.
  if (auto failure = launcher::restart_if_requested()) {
    say("the updated launcher could not be started: " + *failure);
    return kRestartFailure;
  }
  return status;
}
