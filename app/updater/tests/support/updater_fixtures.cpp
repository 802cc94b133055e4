#include "updater_fixtures.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "launcher_updater/installer.hpp"
#include "version_note_placeholder.hpp"

namespace launcher::updater::testing {

bool run(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  // EXPECT_EQ records the failure but lets the caller go on, so code that ignores the result works
  // with whatever files the command left. The command text is the message, because its output is
  // discarded.
  EXPECT_EQ(status, 0) << command;
  return status == 0;
}

std::string base64(std::string_view bytes) {
  // The length counts the NUL that sodium writes: 3 bytes need 4 characters plus 1, so the string
  // is 5 long until the pop below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string slurp(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, without an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void spit(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

namespace {
std::string quote(const fs::path& path) { return "'" + path.string() + "'"; }
}  // namespace

MinisignKey::MinisignKey(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_);
  // -W makes a key without a password, so signing does not prompt; -f replaces a pair already in
  // the folder.
  run("minisign -G -W -f -p " + quote(dir_ / "k.pub") + " -s " + quote(dir_ / "k.key"));
}

MinisignKey::MinisignKey(const fs::path& dir, std::uint64_t key_id) : MinisignKey(dir) {
  // The files on disk keep the identifier the tool chose; pubkey() and sign() put this one into
  // what they return.
  key_id_ = key_id;
}

namespace {

std::string unbase64(std::string_view text) {
  // Decoded bytes are fewer than their Base64 characters, so the text's size is room enough; the
  // reported length then trims the rest.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                    text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(length);
  return out;
}

std::string little_endian(std::uint64_t value) {
  std::string out(8, '\0');
  // Lowest byte first: 0x0102 becomes 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

}  // namespace

std::string MinisignKey::pubkey() const {
  std::string file = slurp(dir_ / "k.pub");
  if (!key_id_) return base64(file);
  // "untrusted comment: minisign public key <ID>\n<Base64 of Ed, id, key>\n"
  std::string key_line = file.substr(file.find('\n') + 1);
  key_line.resize(key_line.find('\n'));
  std::string raw = unbase64(key_line);
  // Bytes 0 and 1 hold the algorithm and bytes 2 to 9 the identifier; the key after them stays as
  // it was.
  raw.replace(2, 8, little_endian(*key_id_));
  char id[17];
  // Without leading zeros, an identifier of 0x0A prints as "A", which makes the comment line and
  // so the Base64 shorter. The buffer fits 16 digits and the NUL.
  std::snprintf(id, sizeof id, "%llX", static_cast<unsigned long long>(*key_id_));
  return base64("untrusted comment: minisign public key " + std::string(id) + "\n" + base64(raw) +
                "\n");
}

std::string MinisignKey::sign(std::string_view data, bool prehashed,
                              const std::string& trusted_comment) const {
  // The file names are fixed, so a later call overwrites the data and signature of the one before;
  // calls on one key must not overlap.
  fs::path file = dir_ / "data";
  fs::path sig = dir_ / "data.minisig";
  spit(file, data);
  spit(dir_ / "comment", trusted_comment);
  std::string command = "minisign -S " + std::string(prehashed ? "" : "-l ") + "-s " +
                        quote(dir_ / "k.key") + " -m " + quote(file) + " -x " + quote(sig);
  // The comment goes through a file so that tabs, quotes and dollar signs in it are not
  // interpreted by the shell.
  if (!trusted_comment.empty()) command += " -t \"$(cat " + quote(dir_ / "comment") + ")\"";
  run(command);
  std::string text = slurp(sig);
  if (key_id_) {
    // The identifier sits in bytes 2 to 9 of the signature line; nothing signs it.
    std::size_t start = text.find('\n') + 1;
    std::size_t end = text.find('\n', start);
    std::string raw = unbase64(text.substr(start, end - start));
    raw.replace(2, 8, little_endian(*key_id_));
    text.replace(start, end - start, base64(raw));
  }
  return base64(text);
}

std::string elf_program(std::string_view tail, std::uint8_t elf_class, std::uint8_t data,
                        std::uint16_t machine, std::uint16_t type) {
  // Zero for class, encoding or machine means this build's value, so a test can change one field
  // and keep the others runnable here.
  ElfMachine build = build_elf_machine();
  if (elf_class == 0) elf_class = build.elf_class;
  if (data == 0) data = build.data;
  if (machine == 0) machine = build.machine;
  std::string header(elf_class == 1 ? 52 : 64, '\0');
  header[0] = 0x7F;
  header[1] = 'E';
  header[2] = 'L';
  header[3] = 'F';
  header[4] = static_cast<char>(elf_class);
  header[5] = static_cast<char>(data);
  header[6] = 1;  // EV_CURRENT
  // Writes a 16-bit field in the byte order that the header itself declares: 183 becomes B7 00
  // with encoding 1 and 00 B7 with encoding 2.
  auto half = [&](std::size_t at, std::uint16_t value) {
    header[at + (data == 1 ? 0 : 1)] = static_cast<char>(value & 0xFF);
    header[at + (data == 1 ? 1 : 0)] = static_cast<char>(value >> 8);
  };
  half(16, type);
  half(18, machine);
  return header + std::string(tail);
}

std::string with_version_note(std::string program, std::string_view version) {
  const std::string_view placeholder = WREN_TEST_VERSION_NOTE_PLACEHOLDER;
  EXPECT_NE(program.find(placeholder), std::string::npos)
      << "the note program holds no placeholder";
  EXPECT_LE(version.size(), placeholder.size());
  if (version.size() > placeholder.size()) return program;
  std::string text(version);
  text.resize(placeholder.size(), '\0');
  // Debugging information may hold the text too; every copy is changed.
  for (std::size_t at = program.find(placeholder); at != std::string::npos;
       at = program.find(placeholder, at + text.size())) {
    program.replace(at, text.size(), text);
  }
  return program;
}

namespace {

// Little-endian fields appended to or written into a byte string.
void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}
void set16(std::string& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<char>(value & 0xFF);
  out[at + 1] = static_cast<char>(value >> 8);
}
void set32(std::string& out, std::size_t at, std::uint32_t value) {
  set16(out, at, static_cast<std::uint16_t>(value & 0xFFFF));
  set16(out, at + 2, static_cast<std::uint16_t>(value >> 16));
}
void pad4(std::string& out) { out.resize((out.size() + 3) / 4 * 4, '\0'); }
void utf16(std::string& out, std::string_view text) {
  for (char c : text) put16(out, static_cast<unsigned char>(c));
  put16(out, 0);
}

// One block of a version resource: length, value length, type, key, value, children.
std::string version_block(std::string_view key, bool text, std::string_view value,
                          std::uint16_t value_length, const std::vector<std::string>& children) {
  std::string out;
  put16(out, 0);
  put16(out, value_length);
  put16(out, text ? 1 : 0);
  utf16(out, key);
  pad4(out);
  out += value;
  for (const auto& child : children) {
    pad4(out);
    out += child;
  }
  set16(out, 0, static_cast<std::uint16_t>(out.size()));
  return out;
}

}  // namespace

std::string pe_file(std::optional<std::string> product_version,
                    std::optional<std::array<std::uint16_t, 4>> fixed, std::string_view tail) {
  constexpr std::uint32_t kSectionRva = 0x1000;
  constexpr std::uint32_t kSectionFileAt = 0x200;
  std::string resources;
  if (product_version || fixed) {
    std::string fixed_info;
    if (fixed) {
      const auto& v = *fixed;
      put32(fixed_info, 0xFEEF04BD);
      put32(fixed_info, 0x00010000);
      for (int twice = 0; twice < 2; ++twice) {  // file version, then product version
        put32(fixed_info, (std::uint32_t{v[0]} << 16) | v[1]);
        put32(fixed_info, (std::uint32_t{v[2]} << 16) | v[3]);
      }
      fixed_info.resize(52, '\0');
    }
    std::vector<std::string> children;
    if (product_version) {
      std::vector<std::string> strings;
      for (const auto& [key, value] :
           {std::pair<std::string, std::string>{"ProductName", "Wren Sagas"},
            {"ProductVersion", *product_version}}) {
        std::string text;
        utf16(text, value);
        strings.push_back(
            version_block(key, true, text, static_cast<std::uint16_t>(value.size() + 1), {}));
      }
      children.push_back(version_block("StringFileInfo", true, "", 0,
                                       {version_block("040904b0", true, "", 0, strings)}));
    }
    const std::string info = version_block("VS_VERSION_INFO", false, fixed_info,
                                           static_cast<std::uint16_t>(fixed_info.size()), children);
    // The tree: type 16 -> name 1 -> language 0x409 -> the data entry, then the data.
    auto directory = [&](std::uint32_t id, std::uint32_t target) {
      put32(resources, 0);
      put32(resources, 0);
      put32(resources, 0);
      put16(resources, 0);
      put16(resources, 1);
      put32(resources, id);
      put32(resources, target);
    };
    directory(16, 0x80000000U | 0x18);
    directory(1, 0x80000000U | 0x30);
    directory(0x409, 0x48);
    put32(resources, kSectionRva + 0x58);
    put32(resources, static_cast<std::uint32_t>(info.size()));
    put32(resources, 0);
    put32(resources, 0);
    resources.resize(0x58, '\0');
    resources += info;
  }

  std::string file(0x40, '\0');
  file[0] = 'M';
  file[1] = 'Z';
  set32(file, 0x3C, 0x40);
  file += std::string("PE\0\0", 4);
  put16(file, 0x8664);                     // machine: x86-64
  put16(file, resources.empty() ? 0 : 1);  // sections
  put32(file, 0);                          // time stamp
  put32(file, 0);                          // symbol table
  put32(file, 0);                          // symbols
  put16(file, 240);                        // optional header size
  put16(file, 0x22);                       // executable, large addresses
  const std::size_t optional_at = file.size();
  file.resize(optional_at + 240, '\0');
  set16(file, optional_at, 0x20B);     // PE32+
  set32(file, optional_at + 108, 16);  // data directories
  if (!resources.empty()) {
    set32(file, optional_at + 112 + 16, kSectionRva);
    set32(file, optional_at + 112 + 20, static_cast<std::uint32_t>(resources.size()));
    std::string section(".rsrc\0\0\0", 8);
    put32(section, static_cast<std::uint32_t>(resources.size()));
    put32(section, kSectionRva);
    const std::uint32_t raw_size = (static_cast<std::uint32_t>(resources.size()) + 0x1FF) & ~0x1FFU;
    put32(section, raw_size);
    put32(section, kSectionFileAt);
    section.resize(40, '\0');
    file += section;
    file.resize(kSectionFileAt, '\0');
    resources.resize(raw_size, '\0');
    file += resources;
  }
  return file + std::string(tail);
}

TestCa::TestCa(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_);
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj '/CN=Wren Test CA' -keyout " +
      quote(dir_ / "ca.key") + " -out " + quote(ca_file()));
}

std::pair<fs::path, fs::path> TestCa::issue(const std::string& name,
                                            const std::string& subject_alt_names) {
  fs::path key = dir_ / (name + ".key");
  fs::path csr = dir_ / (name + ".csr");
  fs::path cert = dir_ / (name + ".pem");
  fs::path ext = dir_ / (name + ".ext");
  spit(ext, "subjectAltName=" + subject_alt_names + "\nbasicConstraints=CA:FALSE\n");
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name +
      "' -keyout " + quote(key) + " -out " + quote(csr));
  run("openssl x509 -req -days 2 -in " + quote(csr) + " -CA " + quote(ca_file()) + " -CAkey " +
      quote(dir_ / "ca.key") + " -CAcreateserial -extfile " + quote(ext) + " -out " + quote(cert));
  return {cert, key};
}

LoopbackServer::LoopbackServer(const fs::path& cert, const fs::path& key) : tls_(!cert.empty()) {
  if (tls_) {
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->set_keep_alive_max_count(1);
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
      // The handler is copied under the lock and run after it is released, so a slow handler does
      // not block log(), and one that calls route() does not deadlock.
      std::lock_guard lock(mutex_);
      log_.push_back(
          {req.path, req.get_header_value("Accept"), req.get_header_value("User-Agent")});
      if (auto it = routes_.find(req.path); it != routes_.end()) handler = it->second;
    }
    if (handler) {
      handler(req, res);
    } else {
      res.status = 404;
    }
  };
  server_->Get(".*", handle);
  // Binding before the thread starts fixes the port, so url() is valid as soon as the constructor
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() that comes before the loop runs is lost, and the destructor would wait for ever.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
  // The thread sits in listen_after_bind() until stop(), so joining first would hang.
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void LoopbackServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  // A later route for the same path replaces the earlier one, which lets a test change an answer
  // between runs.
  routes_[path] = std::move(handler);
}

void LoopbackServer::put(const std::string& path, std::string body, std::string type) {
  route(path,
        [body = std::move(body), type = std::move(type)](
            const httplib::Request&, httplib::Response& res) { res.set_content(body, type); });
}

void LoopbackServer::status(const std::string& path, int status) {
  route(path, [status](const httplib::Request&, httplib::Response& res) { res.status = status; });
}

std::vector<Logged> LoopbackServer::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

}  // namespace launcher::updater::testing
