// Fixtures for the updater tests: throw-away minisign keys and signatures made by the minisign
// tool, a test certificate authority made by the openssl tool, and an HTTPS (or plain HTTP)
// server on 127.0.0.1 with a request log.
#pragma once

#include <httplib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace launcher::updater::testing {

namespace fs = std::filesystem;

// Runs a shell command; fails the current test (and returns false) on a non-zero status.
bool run(const std::string& command);
std::string base64(std::string_view bytes);
std::string slurp(const fs::path& path);
void spit(const fs::path& path, std::string_view bytes);

// A minisign key pair without password in its own folder.
class MinisignKey {
 public:
  explicit MinisignKey(const fs::path& dir);
  // The same, with the key identifier `key_id` (as the little-endian number the tool prints in
  // upper-case hexadecimal without leading zeros) in place of the one the tool chose: the
  // public-key file and every signature carry it, just as a key generated with that identifier
  // would.
  MinisignKey(const fs::path& dir, std::uint64_t key_id);
  // The Base64 form of the public-key file (152 characters for most identifiers).
  std::string pubkey() const;
  // The Base64 form of the whole signature file for `data`, prehashed or legacy, with the given
  // trusted comment (minisign's default when empty).
  std::string sign(std::string_view data, bool prehashed = true,
                   const std::string& trusted_comment = "") const;

 private:
  fs::path dir_;
  std::optional<std::uint64_t> key_id_;
};

// An ELF header (64 bytes, or 52 for class 1) followed by `tail`: a program of type `type`
// (2: executable, 3: position-independent) for the given class, data encoding and machine; by
// default this build's.
std::string elf_program(std::string_view tail, std::uint8_t elf_class = 0, std::uint8_t data = 0,
                        std::uint16_t machine = 0, std::uint16_t type = 3);

// A copy of the note test program's bytes (`program`) whose version note says `version` (at most
// 63 characters) in place of the placeholder.
std::string with_version_note(std::string program, std::string_view version);

// A PE file (PE32+, one section ".rsrc") whose version resource holds the fixed file info's
// product version `fixed` and the string table entry ProductVersion `product_version`, each when
// given; with neither, the file has no resources at all. The rest of the file is `tail`.
std::string pe_file(std::optional<std::string> product_version,
                    std::optional<std::array<std::uint16_t, 4>> fixed, std::string_view tail = "");

// A CA and server certificates signed by it, for 127.0.0.1 or another host name.
class TestCa {
 public:
  explicit TestCa(const fs::path& dir);
  fs::path ca_file() const { return dir_ / "ca.pem"; }
  // A certificate and key for the names in `subject_alt_names` ("IP:127.0.0.1,DNS:localhost").
  // Returns {certificate, key} file paths.
  std::pair<fs::path, fs::path> issue(const std::string& name,
                                      const std::string& subject_alt_names);

 private:
  fs::path dir_;
};

struct Logged {
  std::string path;
  std::string accept;
  std::string user_agent;
};

// An HTTP server on 127.0.0.1 in a thread of its own: HTTPS with the given certificate, or plain
// HTTP when none. Routes are exact paths; anything else answers 404.
class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  LoopbackServer(const fs::path& cert = {}, const fs::path& key = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "https://127.0.0.1:<port>" or "http://…".
  std::string url() const;
  void route(const std::string& path, Handler handler);
  // Serves `body` with status 200.
  void put(const std::string& path, std::string body,
           std::string type = "application/octet-stream");
  // Serves an empty answer with `status`.
  void status(const std::string& path, int status);
  std::vector<Logged> log() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::vector<Logged> log_;
};

}  // namespace launcher::updater::testing
