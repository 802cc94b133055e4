// POSIX terminal: termios echo switched off for the time of one read.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/terminal.hpp"

namespace wrenpatch::platform {
namespace {

// The settings to restore when a signal ends the program while echo is off.
struct termios saved_settings;
volatile sig_atomic_t echo_off = 0;

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_and_reraise(int signal_number) {
  if (echo_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_settings);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

Result<std::string> read_hidden_line(std::string_view prompt) {
  if (!stdin_is_terminal()) return fail("standard input is not a terminal");
  struct termios settings {};
  if (tcgetattr(STDIN_FILENO, &settings) != 0) return std::unexpected(Error::from_errno(errno));

  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);

  // Interrupted while echo is off, the terminal would stay silent for the shell after us.
  struct sigaction previous[std::size(kRestoringSignals)] {};
  struct sigaction restoring {};
  restoring.sa_handler = restore_and_reraise;
  sigemptyset(&restoring.sa_mask);
  saved_settings = settings;
  for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
    sigaction(kRestoringSignals[i], &restoring, &previous[i]);
  }
  struct termios silent = settings;
  silent.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  silent.c_lflag |= ICANON;
  echo_off = 1;
  const bool switched = tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent) == 0;
  const int switch_error = errno;

  // Byte by byte into storage reserved once, so that no reallocation leaves a copy behind.
  std::string line;
  line.reserve(kMaxHiddenLine + 1);
  bool too_long = false;
  bool ended = false;
  int read_error = 0;
  while (switched) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_error = errno;
      break;
    }
    if (n == 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    if (line.size() < kMaxHiddenLine) {
      line.push_back(c);
    } else {
      too_long = true;
    }
    c = 0;
  }

  if (switched) tcsetattr(STDIN_FILENO, TCSAFLUSH, &settings);
  echo_off = 0;
  for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
    sigaction(kRestoringSignals[i], &previous[i], nullptr);
  }
  std::fputc('\n', stderr);
  std::fflush(stderr);

  auto wipe = [&line] {
    explicit_bzero(line.data(), line.size());
    line.clear();
  };
  if (!switched) {
    wipe();
    return std::unexpected(Error::from_errno(switch_error).context("turning off the echo"));
  }
  if (read_error != 0) {
    wipe();
    return std::unexpected(Error::from_errno(read_error));
  }
  if (too_long) {
    wipe();
    return fail("the line is longer than " + std::to_string(kMaxHiddenLine) + " bytes");
  }
  if (!ended) {
    wipe();
    return fail("the input ended before the line did");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace wrenpatch::platform
