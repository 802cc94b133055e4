// An in-process HTTP server on 127.0.0.1 for the engine tests, with a request log and hooks to
// inject faults. It serves static bodies put into it, and anything else through a handler.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wrenpatch::testing {

struct LoggedRequest {
  std::string method;
  std::string path;    // decoded path, without the query
  std::string target;  // the request target exactly as sent (absolute form through a proxy)
  std::string query;   // raw query text after '?', or ""
  std::multimap<std::string, std::string> headers;
  int remote_port = 0;  // the client's port: one value per connection
  int status = 0;          // the answer's status, once answered
  std::size_t body_bytes = 0;  // the answer's body as handed to the library (before any range cut)
};

class TestServer {
 public:
  // Decides the answer for a request that no static body matches. Return false for 404.
  using Handler = std::function<bool(const httplib::Request&, httplib::Response&)>;

  // With `no_delay`, answers leave at once instead of waiting out the client's delayed
  // acknowledgement (about 40 ms a request), for tests that make hundreds of requests.
  explicit TestServer(bool no_delay = false);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Serves `body` with status 200 at `path` (exact match, no query), with an ETag that changes
  // with the body; a request whose If-None-Match names it is answered 304 without a body, as
  // static servers do.
  void put(const std::string& path, std::string body);
  // The ETag that `put` serves with `body`.
  static std::string etag_of(const std::string& body);
  // Handler consulted before the static bodies.
  void set_handler(Handler handler);
  // Answers every request whole with its own status (200 for a static body), as a server without
  // range support does; by default a range asked for is cut out and answered with 206.
  void ignore_ranges(bool ignore) { ignore_ranges_ = ignore; }

  std::vector<LoggedRequest> requests() const;
  // Number of requests whose path equals `path`.
  int count(const std::string& path) const;
  int total_requests() const;
  // Largest number of requests that were being answered at the same time.
  int max_in_flight() const { return max_in_flight_.load(); }
  void clear_log();

  httplib::Server& raw() { return server_; }

  // Stops listening and closes every connection, as a server that dies does: later requests find
  // the port closed. Not from a handler. The destructor does the same (once).
  void stop();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  // Closes the connections that the server keeps open for further requests.
  void drop_connections();

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  Handler handler_;
  std::vector<LoggedRequest> log_;
  std::atomic<bool> ignore_ranges_{false};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

}  // namespace wrenpatch::testing
