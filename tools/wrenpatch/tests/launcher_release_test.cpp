// `wrenpatch launcher-release` run as a program with keys made by the minisign tool; its folder
// checked with `minisign -V` and served over HTTPS on 127.0.0.1 to `wrenpatch launcher-update`.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "launcher_updater/release_document.hpp"
#include "test_util.hpp"
#include "updater_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using launcher::updater::testing::base64;
using launcher::updater::testing::LoopbackServer;
using launcher::updater::testing::slurp;
using launcher::updater::testing::spit;
using launcher::updater::testing::TestCa;

// Goes to the shell inside single quotes in make_key and release, so it may hold a space but no
// single quote. The tests also search the program's output for it, so it must be text that the
// output would not contain by chance.
constexpr const char* kPassword = "correct horse";

// A status of -1 means the command did not exit normally. The two streams are kept apart because
// the refusal tests want an empty standard output and an error at the very start of standard
// error.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Single quotes keep a path with spaces, such as the installer's, one shell argument. A path that
// itself contains a single quote would end the quoting early.
std::string quote(const fs::path& path) { return "'" + path.string() + "'"; }

class LauncherRelease : public ::testing::Test {
 protected:
  // A key pair made by the minisign tool: with the password `kPassword`, or without one.
  fs::path make_key(const std::string& name, bool with_password) {
    fs::path key = dir / (name + ".key");
    std::string command = "minisign -G -f -p " + quote(dir / (name + ".pub")) + " -s " + quote(key);
    // Without a terminal the tool reads the password and its repetition from standard input.
    command = with_password ? "printf '%s\\n%s\\n' '" + std::string(kPassword) + "' '" + kPassword +
                                  "' | " + command
                            : command + " -W";
    launcher::updater::testing::run(command);
    return key;
  }
  // Encodes the whole .pub file, comment line included, not just the key inside it. The pair must
  // have been made by make_key under the same name first.
  std::string pubkey_of(const std::string& name) { return base64(slurp(dir / (name + ".pub"))); }

  // Runs the command with standard input from /dev/null, the password variable set only when
  // `password` is given.
  Outcome release(const std::string& args, const char* password = nullptr) {
    // Without a password the variable is removed, not merely left alone: one inherited from the
    // environment of the tests would otherwise reach the program and spoil the cases that expect
    // no password.
    std::string env = password ? std::string("WRENPATCH_KEY_PASSWORD='") + password + "' "
                               : std::string("env -u WRENPATCH_KEY_PASSWORD ");
    std::string command = env + "'" + WRENPATCH_CLI + "' launcher-release " + args +
                          " </dev/null >" + quote(dir / "out") + " 2>" + quote(dir / "err");
    // std::system gives a wait status, not an exit code: on Linux an exit with 1 arrives as 256,
    // and WEXITSTATUS turns it back into 1.
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir / "out"), slurp(dir / "err")};
  }

  // The options that the release() calls share; callers append the version and the files. The
  // default base URL suits tests that download nothing, while the one that does passes its
  // loopback server.
  std::string common(const fs::path& key, const fs::path& output,
                     const std::string& base_url = "https://updates.example.com/launcher") {
    return "--key " + quote(key) + " --output " + quote(output) + " --base-url '" + base_url + "'";
  }

  // A set makes the comparison independent of directory order, and a leftover or missing file
  // shows up as a difference. The folder must exist, since directory_iterator throws otherwise.
  std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  nlohmann::json document(const fs::path& folder) {
    return nlohmann::json::parse(slurp(folder / "latest.json"));
  }

  // `minisign -V` on a file of the folder with its .sig; the trusted comment it prints.
  std::string minisign_verify(const fs::path& file, const std::string& key_name) {
    fs::path shown = dir / "minisign-out";
    int status =
        std::system(("minisign -V -p " + quote(dir / (key_name + ".pub")) + " -m " + quote(file) +
                     " -x " + quote(file.string() + ".sig") + " >" + quote(shown) + " 2>&1")
                        .c_str());
    EXPECT_EQ(status, 0) << slurp(shown);
    std::string text = slurp(shown);
    auto at = text.find("Trusted comment: ");
    if (at == std::string::npos) return "";
    std::string comment = text.substr(at + 17);
    return comment.substr(0, comment.find('\n'));
  }

  // A Linux launcher program that calls itself `version` (its version note), named `name`.
  fs::path program_of(const std::string& version, const std::string& name = "") {
    fs::path path = dir / (name.empty() ? "wren-sagas-" + version : name);
    spit(path, launcher::updater::testing::with_version_note(slurp(VERSION_NOTE_PROGRAM), version));
    fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
    return path;
  }

  wrenpatch::testing::TempDir dir;
  fs::path installer = dir / "Wren Sagas 1.2.0 setup.exe";
  fs::path program;

  void SetUp() override {
    spit(installer,
         launcher::updater::testing::pe_file("1.2.0", std::array<std::uint16_t, 4>{1, 2, 0, 0},
                                             "windows installer" + std::string(5000, '\x02')));
    program = program_of("1.2.0", "wren-sagas");
  }
};

TEST_F(LauncherRelease, FolderIsSignedAnnouncedAndAcceptedByTheLaunchersCheck) {
  const fs::path key = make_key("studio", true);
  TestCa ca(dir / "ca");
  auto [cert, cert_key] = ca.issue("loopback", "IP:127.0.0.1");
  LoopbackServer server(cert, cert_key);
  const std::string base_url = server.url() + "/launcher";
  const fs::path out = dir / "release";

  const auto before = std::chrono::system_clock::now();
  auto run =
      release(common(key, out, base_url + "/") + " --version v1.2.0 --notes 'Faster start' " +
                  "--windows " + quote(installer) + " --linux " + quote(program) + " --pubkey " +
                  pubkey_of("studio"),
              kPassword);
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string linux_name = "wren-sagas-1.2.0-linux-x86_64";
  const std::string windows_name = installer.filename().string();

  // The folder: the copies, their signatures and latest.json, nothing left over.
  EXPECT_EQ(names_in(out), (std::set<std::string>{windows_name, windows_name + ".sig", linux_name,
                                                  linux_name + ".sig", "latest.json"}));
  EXPECT_EQ(slurp(out / windows_name), slurp(installer));
  EXPECT_EQ(slurp(out / linux_name), slurp(program));
  EXPECT_NE(fs::status(out / linux_name).permissions() & fs::perms::owner_exec, fs::perms::none);

  // What it says: one line per file, and the public key exactly as `base64 -w0 key.pub` gives it.
  for (const auto& name : names_in(out)) {
    EXPECT_NE(run.out.find("wrote " + (out / name).string() + "\n"), std::string::npos) << name;
  }
  EXPECT_NE(run.out.find(": " + pubkey_of("studio") + "\n"), std::string::npos) << run.out;
  EXPECT_EQ((run.out + run.err).find(kPassword), std::string::npos);

  auto doc = document(out);
  EXPECT_EQ(doc["version"], "1.2.0");
  EXPECT_EQ(doc["notes"], "Faster start");
  const std::string pub_date = doc["pub_date"];
  EXPECT_TRUE(launcher::updater::is_rfc3339(pub_date)) << pub_date;
  EXPECT_TRUE(pub_date.ends_with("Z")) << pub_date;
  std::tm parts{};
  strptime(pub_date.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  const auto published = std::chrono::system_clock::from_time_t(timegm(&parts));
  // Stamped while the tool ran, in whole seconds.
  EXPECT_GE(published, std::chrono::floor<std::chrono::seconds>(before)) << pub_date;
  EXPECT_LE(published, after) << pub_date;
  EXPECT_EQ(doc["platforms"].size(), 2u);
  EXPECT_EQ(doc["platforms"]["windows-x86_64-nsis"]["url"],
            base_url + "/Wren%20Sagas%201.2.0%20setup.exe");
  EXPECT_EQ(doc["platforms"]["linux-x86_64"]["url"], base_url + "/" + linux_name);

  for (const auto& [key_name, name] :
       {std::pair{"windows-x86_64-nsis", windows_name}, std::pair{"linux-x86_64", linux_name}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(doc["platforms"][key_name]["signature"], base64(slurp(out / (name + ".sig"))));
    // The minisign tool accepts the signature; its trusted comment binds file and version.
    const std::string comment = minisign_verify(out / name, "studio");
    EXPECT_TRUE(std::regex_match(
        comment,
        std::regex("timestamp:[0-9]+\tfile:" + std::regex_replace(name, std::regex("\\."), "\\.") +
                   "\tversion:1\\.2\\.0")))
        << comment;
  }

  // Uploaded, the folder passes the launcher's check and verified download on both systems.
  server.put("/launcher/latest.json", slurp(out / "latest.json"), "application/json");
  for (const auto& name : names_in(out)) {
    server.put("/launcher/" + name, slurp(out / name));
  }
  server.put("/launcher/Wren%20Sagas%201.2.0%20setup.exe", slurp(out / windows_name));
  for (const auto& [target, expected] :
       {std::pair{std::string("--target windows --arch x86_64 --bundle nsis"), "verified exe"},
        std::pair{std::string("--target linux --arch x86_64 --bundle appimage"), "verified elf"}}) {
    SCOPED_TRACE(target);
    const fs::path downloaded = dir / "downloaded";
    std::string command = std::string("'") + WRENPATCH_CLI + "' launcher-update --endpoint '" +
                          base_url + "/latest.json' --pubkey " + pubkey_of("studio") +
                          " --cacert " + quote(ca.ca_file()) + " " + target + " --download " +
                          quote(downloaded) + " >" + quote(dir / "check") + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << slurp(dir / "check");
    EXPECT_NE(slurp(dir / "check").find(std::string("\n") + expected + "\n"), std::string::npos)
        << slurp(dir / "check");
    EXPECT_EQ(
        slurp(downloaded),
        slurp(target.find("windows") != std::string::npos ? out / windows_name : out / linux_name));
    fs::remove(downloaded);
  }
}

TEST_F(LauncherRelease, KeyWithoutPasswordSignsOnlyTheGivenPlatform) {
  const fs::path key = make_key("plain", false);
  const fs::path out = dir / "release";
  spit(dir / "notes.txt", "Line one\nLine \"two\"\n");
  auto run = release(common(key, out) + " --version 2.0.0-rc.1 --notes-file " +
                     quote(dir / "notes.txt") + " --linux " + quote(program_of("2.0.0-rc.1")));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("warning:"), std::string::npos) << run.err;
  auto doc = document(out);
  EXPECT_EQ(doc["version"], "2.0.0-rc.1");
  EXPECT_EQ(doc["notes"], "Line one\nLine \"two\"\n");
  ASSERT_EQ(doc["platforms"].size(), 1u);
  EXPECT_EQ(doc["platforms"]["linux-x86_64"]["url"],
            "https://updates.example.com/launcher/wren-sagas-2.0.0-rc.1-linux-x86_64");
  const std::string comment = minisign_verify(out / "wren-sagas-2.0.0-rc.1-linux-x86_64", "plain");
  EXPECT_TRUE(std::regex_match(
      comment, std::regex("timestamp:[0-9]+\tfile:wren-sagas-2\\.0\\.0-rc\\.1-linux-x86_64\t"
                          "version:2\\.0\\.0-rc\\.1")))
      << comment;

  // The same key made readable by everyone still signs, with a warning that says so.
  fs::permissions(key, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
  run = release(common(key, dir / "again") + " --version 2.0.0 --linux " +
                quote(program_of("2.0.0")));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "warning: the secret key " + key.string() +
                         " can be read by other users of this machine; make it readable only by "
                         "you (chmod 600)\n");
}

// Keys and notes are files the studio names: only regular files of a sensible size are read, and
// a key never gets to ask for endless work; each is refused at once with what is wrong with it.
TEST_F(LauncherRelease, KeyAndNotesFilesThatAreNoSuchFilesAreRefusedAtOnce) {
  const fs::path plain = make_key("plain", false);
  fs::create_symlink("/dev/zero", dir / "zero.key");
  ASSERT_EQ(::mkfifo((dir / "fifo.key").c_str(), 0600), 0);
  spit(dir / "huge.key", "");
  fs::resize_file(dir / "huge.key", 1ull << 30);  // sparse: costs no disk
  // A key with a password whose derivation claims 2^40 operations.
  std::string raw = "EdScB2" + std::string(32, 's');
  for (int i = 0; i < 8; ++i) raw += static_cast<char>(i == 5 ? 1 : 0);  // 2^40, little-endian
  for (int i = 0; i < 8; ++i) raw += static_cast<char>(i == 3 ? 1 : 0);  // 16 MiB
  raw += std::string(104, 'k');
  spit(dir / "endless.key", "untrusted comment: endless\n" + base64(raw) + "\n");

  struct Case {
    std::string name;
    fs::path key;
    std::string notes;  // --notes-file, when given
    std::string message;
  };
  const std::vector<Case> cases = {
      {"key: a link to a device", dir / "zero.key", "",
       "error: reading the secret key: " + (dir / "zero.key").string() + " is not a regular file"},
      {"key: a named pipe", dir / "fifo.key", "",
       "error: reading the secret key: " + (dir / "fifo.key").string() + " is not a regular file"},
      {"key: 1 GiB", dir / "huge.key", "",
       "error: reading the secret key: " + (dir / "huge.key").string() +
           " is larger than 16384 bytes"},
      {"key: endless derivation", dir / "endless.key", "",
       "error: " + (dir / "endless.key").string() +
           " is not a minisign secret key: its password derivation asks for 1099511627776 "
           "operations and 16 MiB of memory, more than the signing tool ever sets"},
      {"notes: a link to a device", plain, (dir / "zero.key").string(),
       "error: reading the notes: " + (dir / "zero.key").string() + " is not a regular file"},
      {"notes: a named pipe", plain, (dir / "fifo.key").string(),
       "error: reading the notes: " + (dir / "fifo.key").string() + " is not a regular file"},
  };
  const fs::path out = dir / "release";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string notes = c.notes.empty() ? "" : " --notes-file " + quote(c.notes);
    auto run = release(common(c.key, out) + notes + " --version 1.2.0 --linux " + quote(program),
                       kPassword);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(run.err.starts_with(c.message)) << run.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(LauncherRelease, PasswordTypedAtTheTerminalIsNotShown) {
  const fs::path key = make_key("studio", true);
  const fs::path out = dir / "release";
  const std::string linux_arg = program.string();
  const std::string key_arg = key.string();
  const std::string out_arg = out.string();
  int terminal = -1;
  pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsetenv("WRENPATCH_KEY_PASSWORD");
    execl(WRENPATCH_CLI, WRENPATCH_CLI, "launcher-release", "--version", "1.2.0", "--key",
          key_arg.c_str(), "--base-url", "https://updates.example.com/launcher", "--output",
          out_arg.c_str(), "--linux", linux_arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Everything the terminal shows, until the program ends.
  std::string shown;
  bool answered = false;
  char buffer[4096];
  while (true) {
    ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(n));
    if (!answered && shown.find("Password for " + key_arg + ": ") != std::string::npos) {
      // The prompt is written before the echo goes off: wait for the switch (the pair's settings,
      // which the controlling side reads too), with a bound only against a hang.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      termios settings{};
      while (tcgetattr(terminal, &settings) == 0 && (settings.c_lflag & ECHO) != 0 &&
             std::chrono::steady_clock::now() < give_up) {
        usleep(10'000);
      }
      std::string line = std::string(kPassword) + "\n";
      ASSERT_EQ(write(terminal, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      answered = true;
    }
  }
  close(terminal);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(answered) << shown;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_EQ(shown.find(kPassword), std::string::npos) << shown;
  EXPECT_TRUE(fs::exists(out / "latest.json")) << shown;
}

TEST_F(LauncherRelease, RefusesWithoutWritingAnything) {
  const fs::path studio = make_key("studio", true);
  const fs::path plain = make_key("plain", false);
  make_key("other", false);
  const fs::path out = dir / "release";
  spit(dir / "arm-launcher", launcher::updater::testing::elf_program("arm", 2, 1, 183));

  struct Case {
    std::string name;
    fs::path key;
    const char* password;
    std::string args;
    int status;
    std::string message;
  };
  const std::string linux = " --version 1.2.0 --linux " + quote(program);
  const std::vector<Case> cases = {
      {"wrong password", studio, "not the password", linux, 1,
       "error: wrong password for the secret key " + studio.string() + "\n"},
      {"encrypted key, no password, no terminal", studio, nullptr, linux, 1,
       "error: the secret key " + studio.string() +
           " is protected by a password: set WRENPATCH_KEY_PASSWORD or run the command on a "
           "terminal to type it\n"},
      {"key not the pair of --pubkey", plain, nullptr, linux + " --pubkey " + pubkey_of("other"), 1,
       "error: the secret key " + plain.string() + " does not match the public key given"},
      {"ELF as the Windows installer", plain, nullptr,
       " --version 1.2.0 --windows " + quote(program), 1,
       "error: " + program.string() + " is not a Windows installer"},
      {"installer as the Linux launcher", plain, nullptr,
       " --version 1.2.0 --linux " + quote(installer), 1,
       "error: " + installer.string() + " is not a Linux program"},
      {"launcher for another machine", plain, nullptr,
       " --version 1.2.0 --linux " + quote(dir / "arm-launcher"), 1,
       "error: " + (dir / "arm-launcher").string() + " is not a Linux x86-64 program"},
      {"version not semantic", plain, nullptr, " --version 1.2 --linux " + quote(program), 2,
       "wrenpatch launcher-release: --version must be a semantic version"},
      {"no installer", plain, nullptr, " --version 1.2.0", 2,
       "wrenpatch launcher-release: give --windows, --linux or both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = release(common(c.key, out) + c.args, c.password);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.err.starts_with(c.message)) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(out));
  }
}

// A file that calls itself another version than it is released as would, once installed, find
// the same release newer again on every start: it is refused, as is a file that carries none.
TEST_F(LauncherRelease, EachFileMustCallItselfTheReleasedVersion) {
  const fs::path key = make_key("plain", false);
  const fs::path out = dir / "release";
  using launcher::updater::testing::pe_file;
  using Fixed = std::array<std::uint16_t, 4>;
  auto windows = [&](const std::string& name, std::optional<std::string> text,
                     std::optional<Fixed> fixed) {
    spit(dir / name, pe_file(std::move(text), fixed, "installer"));
    return dir / name;
  };
  const fs::path old_linux = program_of("1.0.0");
  const fs::path old_windows = windows("old-setup.exe", "1.0.0", Fixed{1, 0, 0, 0});
  const fs::path old_fixed = windows("old-fixed-setup.exe", std::nullopt, Fixed{1, 0, 0, 0});
  const fs::path plain_fixed = windows("fixed-setup.exe", std::nullopt, Fixed{1, 0, 2, 0});
  const fs::path bare = windows("bare-setup.exe", std::nullopt, std::nullopt);
  const fs::path no_note = dir / "no-note";
  fs::copy_file("/bin/true", no_note);

  struct Case {
    std::string name;
    std::string args;
    std::string message;  // the start of standard error
  };
  const std::vector<Case> cases = {
      {"Linux launcher built as 1.0.0", " --version 1.0.2 --linux " + quote(old_linux),
       "error: " + old_linux.string() +
           " is launcher version 1.0.0 (its version note), not 1.0.2: installed as 1.0.2, it "
           "would report 1.0.0 and find the release new again (build it with "
           "-DWREN_VERSION=1.0.2, or release it as 1.0.0)\n"},
      {"Linux program without a note", " --version 1.0.2 --linux " + quote(no_note),
       "error: " + no_note.string() + " carries no launcher version (no ELF note " +
           ".note.wrensagas.version, which the launcher build embeds): build it with " +
           "-DWREN_VERSION=1.0.2\n"},
      {"installer of 1.0.0", " --version v1.0.2 --windows " + quote(old_windows),
       "error: " + old_windows.string() +
           " is launcher version 1.0.0 (the ProductVersion of its version record), not 1.0.2"},
      {"installer with only the numbers of 1.0.0", " --version 1.0.2 --windows " + quote(old_fixed),
       "error: " + old_fixed.string() +
           " is launcher version 1.0.0.0 (the product version of its version record), not "
           "1.0.2"},
      {"numbers cannot say a pre-release",
       " --version 1.0.2-beta.1 --windows " + quote(plain_fixed),
       "error: " + plain_fixed.string() +
           " has no ProductVersion text in its version record, and its product version 1.0.2.0 "
           "cannot say 1.0.2-beta.1"},
      {"installer without a version record", " --version 1.0.2 --windows " + quote(bare),
       "error: " + bare.string() + " carries no launcher version (no version record with a " +
           "ProductVersion, which the installer build sets): build it with -DWREN_VERSION=1.0.2\n"},
      {"the right Linux launcher beside a wrong installer",
       " --version 1.0.2 --linux " + quote(program_of("1.0.2")) + " --windows " +
           quote(old_windows),
       "error: " + old_windows.string() + " is launcher version 1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = release(common(key, out) + c.args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(run.err.starts_with(c.message)) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(out));
  }

  // Accepted: a stripped launcher keeps its note; a record without the text, by its numbers.
  const fs::path stripped = dir / "stripped";
  ASSERT_TRUE(launcher::updater::testing::run("strip -o " + quote(stripped) + " " +
                                              quote(program_of("1.0.2"))));
  auto run = release(common(key, out) + " --version 1.0.2 --linux " + quote(stripped) +
                     " --windows " + quote(plain_fixed));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("verified with the launcher's check: version 1.0.2 for "
                         "windows-x86_64-nsis linux-x86_64\n"),
            std::string::npos)
      << run.out;
}

TEST_F(LauncherRelease, ReleaseMustBeNewerThanTheFolderAnnouncesUnlessForced) {
  const fs::path key = make_key("plain", false);
  const fs::path out = dir / "release";
  auto release_version = [&](const std::string& version, bool force) {
    return release(common(key, out) + " --version " + version + " --linux " +
                   quote(program_of(version)) + (force ? " --force" : ""));
  };
  ASSERT_EQ(release_version("1.2.0", false).status, 0);

  struct Case {
    std::string version;
    bool force;
    bool written;
  };
  // Each accepted release becomes the folder's announcement for the cases after it.
  const std::vector<Case> cases = {
      {"1.2.0", false, false},       {"1.1.9", false, false}, {"1.2.0+build.7", false, false},
      {"1.2.0", true, true},         {"1.1.0", true, true},   {"1.2.0-beta.1", false, true},
      {"1.2.0-alpha", false, false}, {"1.2.0", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + (c.force ? " --force" : ""));
    const std::string previous = slurp(out / "latest.json");
    const std::string previous_version = nlohmann::json::parse(previous)["version"];
    auto run = release_version(c.version, c.force);
    if (c.written) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(document(out)["version"], c.version);
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "error: " + (out / "latest.json").string() + " already announces " +
                             previous_version + "; a release must be newer than " +
                             previous_version + " (--force writes it anyway)\n");
      EXPECT_EQ(slurp(out / "latest.json"), previous);
    }
  }

  // An announcement that cannot be read is kept unless forced.
  spit(out / "latest.json", "{\"version\":");
  auto unreadable = release_version("1.3.0", false);
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_TRUE(
      unreadable.err.starts_with("error: " + (out / "latest.json").string() + " cannot be read"))
      << unreadable.err;
  EXPECT_EQ(slurp(out / "latest.json"), "{\"version\":");
  ASSERT_EQ(release_version("1.3.0", true).status, 0);

  // latest.json goes last: when it cannot be written, the old announcement stays whole and no
  // temporary file is left behind.
  const std::string announced = slurp(out / "latest.json");
  fs::create_directory(out / "latest.json.partial");
  spit(out / "latest.json.partial" / "blocker", "");
  auto blocked = release_version("1.4.0", false);
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(slurp(out / "latest.json"), announced);
  fs::remove_all(out / "latest.json.partial");
  for (const auto& name : names_in(out)) {
    EXPECT_FALSE(name.ends_with(".partial")) << name;
  }
}

}  // namespace
