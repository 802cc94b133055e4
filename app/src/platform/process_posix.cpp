// posix_spawn behind a double start: a short-lived helper process spawns the game and ends at
// once, so the game is adopted by init (or the session's subreaper) instead of staying a child
// of the launcher, and the launcher collects only the helper.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/process.hpp"

extern char** environ;

namespace launcher::platform {

namespace {

wrenpatch::Error system_error(int err) {
  wrenpatch::Error error = wrenpatch::Error::from_errno(err);
  return wrenpatch::Error(error.outermost() + " (os error " + std::to_string(err) + ")");
}

// The spawn attributes and file actions, prepared before the helper is forked so that the helper
// itself allocates nothing.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (ok_) posix_spawnattr_destroy(&attr_);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or an errno value.
  int prepare(const std::filesystem::path& working_dir) {
    if (!ok_ || !actions_ok_) return ENOMEM;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // A session of its own: a hang-up of the launcher's terminal or a signal to the launcher's
    // process group does not reach the game. Signals the launcher (or its libraries) ignore or
    // block are reset, since ignored signals and the mask would otherwise carry over into the game.
    if (int e = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                                      POSIX_SPAWN_SETSIGMASK)) {
      return e;
    }
    if (int e = posix_spawnattr_setsigdefault(&attr_, &all)) return e;
    if (int e = posix_spawnattr_setsigmask(&attr_, &none)) return e;
    if (int e = posix_spawn_file_actions_addchdir_np(&actions_, working_dir.c_str())) return e;
    // Whatever the launcher has open (its window's sockets, the single-instance lock, log files)
    // stays with the launcher.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) return e;
    return 0;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
  bool actions_ok_ = false;
};

}  // namespace

wrenpatch::Status start_detached(const std::filesystem::path& program,
                                 const std::filesystem::path& working_dir) {
  SpawnSetup setup;
  if (int e = setup.prepare(working_dir)) return std::unexpected(system_error(e));

  std::string program_text = program.string();
  char* argv[] = {program_text.data(), nullptr};

  const pid_t helper = fork();
  if (helper < 0) return std::unexpected(system_error(errno));
  if (helper == 0) {
    // The helper: only async-signal-safe work from here on. posix_spawn reports a failed exec
    // (missing file, no permission, wrong format) as its result; the helper passes it on as its
    // exit status and ends without running any of the launcher's clean-up.
    pid_t game = 0;
    const int e = posix_spawn(&game, argv[0], setup.actions(), setup.attr(), argv, environ);
    _exit(e > 255 ? EIO : e);
  }

  int status = 0;
  while (waitpid(helper, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(system_error(errno));
  }
  if (!WIFEXITED(status)) {
    return wrenpatch::fail("the helper that starts the program was ended by signal " +
                           std::to_string(WTERMSIG(status)));
  }
  if (int e = WEXITSTATUS(status)) return std::unexpected(system_error(e));
  return {};
}

}  // namespace launcher::platform
