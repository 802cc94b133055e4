#include "updater_fixtures.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace launcher::updater::testing {

bool run(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  EXPECT_EQ(status, 0) << command;
  return status == 0;
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string slurp(const fs::path& path) {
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
  run("minisign -G -W -f -p " + quote(dir_ / "k.pub") + " -s " + quote(dir_ / "k.key"));
}

std::string MinisignKey::pubkey() const { return base64(slurp(dir_ / "k.pub")); }

std::string MinisignKey::sign(std::string_view data, bool prehashed,
                              const std::string& trusted_comment) const {
  fs::path file = dir_ / "data";
  fs::path sig = dir_ / "data.minisig";
  spit(file, data);
  spit(dir_ / "comment", trusted_comment);
  std::string command = "minisign -S " + std::string(prehashed ? "" : "-l ") + "-s " +
                        quote(dir_ / "k.key") + " -m " + quote(file) + " -x " + quote(sig);
  if (!trusted_comment.empty()) command += " -t \"$(cat " + quote(dir_ / "comment") + ")\"";
  run(command);
  return base64(slurp(sig));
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
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

LoopbackServer::~LoopbackServer() {
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void LoopbackServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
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
