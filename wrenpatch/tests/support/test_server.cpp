#include "test_server.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace wrenpatch::testing {

TestServer::TestServer(bool no_delay) {
  server_.set_tcp_nodelay(no_delay);
  // Enough threads that the client, not the server, limits concurrency.
  server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
  auto route = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.Get(".*", route);
  server_.Post(".*", route);
  server_.Put(".*", route);
  server_.Delete(".*", route);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server cannot bind");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // The socket is bound and listening already; connections wait in its backlog until accept runs.
  // Wait until the server counts as running, though: a stop() before that is ignored and the
  // destructor would then wait for ever.
  for (int i = 0; !server_.is_running(); ++i) {
    // A minute at least: a bound against a hang, for a machine busy enough to leave a new thread
    // waiting for a while.
    if (i == 60'000) throw std::runtime_error("test server does not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  if (!thread_.joinable()) return;
  server_.stop();
  drop_connections();
  thread_.join();
}

std::string TestServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestServer::put(const std::string& path, std::string body) {
  std::lock_guard lock(mutex_);
  bodies_[path] = std::move(body);
}

std::string TestServer::etag_of(const std::string& body) {
  return "\"" + std::to_string(std::hash<std::string>{}(body)) + "-" +
         std::to_string(body.size()) + "\"";
}

void TestServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void TestServer::handle(const httplib::Request& req, httplib::Response& res) {
  int now = ++in_flight_;
  int seen = max_in_flight_.load();
  while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
  }
  Handler handler;
  std::size_t logged_at = 0;
  {
    std::lock_guard lock(mutex_);
    logged_at = log_.size();
    LoggedRequest logged{req.method, req.path, req.target, "", {}, req.remote_port};
    if (auto q = req.target.find('?'); q != std::string::npos)
      logged.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) logged.headers.emplace(k, v);
    log_.push_back(std::move(logged));
    handler = handler_;
  }
  if (ignore_ranges_) {
    // The library cuts every answer to the ranges it parsed from the request after the handler;
    // without them it sends the answer as it is. The request is the library's own mutable object,
    // handed to the routes as const.
    const_cast<httplib::Request&>(req).ranges.clear();
  }
  bool handled = handler && handler(req, res);
  if (!handled) {
    std::lock_guard lock(mutex_);
    if (auto it = bodies_.find(req.path); it != bodies_.end()) {
      // A range request gets its range (the library cuts the body), as static servers answer.
      const std::string etag = etag_of(it->second);
      res.set_header("ETag", etag);
      if (req.ranges.empty() && req.get_header_value("If-None-Match") == etag) {
        res.status = 304;
      } else {
        res.status = req.ranges.empty() ? 200 : 206;
        res.set_content(it->second, "application/octet-stream");
      }
    } else {
      res.status = 404;
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Unless the log was cleared meanwhile.
    if (logged_at < log_.size() && log_[logged_at].path == req.path) {
      log_[logged_at].status = res.status;
      log_[logged_at].body_bytes = res.body.size();
    }
  }
  --in_flight_;
}

std::vector<LoggedRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

int TestServer::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& r : log_) n += r.path == path;
  return n;
}

int TestServer::total_requests() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(log_.size());
}

void TestServer::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
  max_in_flight_ = 0;
}

}  // namespace wrenpatch::testing
