// Tests of the content-server client against loopback servers: the in-process HTTP test server
// for ordinary answers and a raw socket server for byte-exact and stalling ones.
#include "wrenpatch/patcher.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <array>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "raw_server.hpp"
#include "test_server.hpp"
#include "test_util.hpp"

namespace wrenpatch::testing {
namespace {

using namespace std::chrono_literals;

class PatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { global_http_init(); }

  Result<std::string> get(const std::string& url, std::uint64_t limit = kBodyLimit,
                          PatcherOptions options = {}) {
    return Patcher("/game", "http://unused", options).get(url, {}, limit);
  }
  static std::string failure(const Result<std::string>& result) {
    return result ? "(succeeded)" : result.error().to_string();
  }

  ProxyEnv env_;
  TestServer server_;
};

// A raw HTTP/1.1 response: the header fields given, then the body with its length.
std::string response(const std::string& body, const std::string& fields = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + fields +
         "\r\n" + body;
}

TEST_F(PatcherTest, TrailingSlashesAndChunkUrls) {
  EXPECT_EQ(Patcher("/g", "http://h/x").base_url(), "http://h/x");
  EXPECT_EQ(Patcher("/g", "http://h/x/").base_url(), "http://h/x");
  EXPECT_EQ(Patcher("/g", "http://h/x///").base_url(), "http://h/x");
  EXPECT_EQ(Patcher("/g", "/").base_url(), "");
  EXPECT_EQ(Patcher("/g", "///").base_url(), "");
  EXPECT_EQ(Patcher("/g", "http://h/x").game_dir(), std::filesystem::path("/g"));

  const std::string hash = "ab" + std::string(62, 'c');
  EXPECT_EQ(Patcher("/g", "http://h/x//").chunk_url(hash), "http://h/x/chunks/ab/" + hash);
}

TEST_F(PatcherTest, ReturnsTheBodyAndSendsTheQueryInOrderUnencoded) {
  server_.put("/linux/latest.json", "{\"v\":1}");
  Patcher patcher("/g", server_.url() + "/");
  auto body = patcher.get(patcher.base_url() + "/linux/latest.json",
                          {{"t", "1700000000"}, {"b", "x%20y"}, {"a", ""}}, kBodyLimit);
  ASSERT_TRUE(body) << failure(body);
  EXPECT_EQ(*body, "{\"v\":1}");
  auto logged = server_.requests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].method, "GET");
  EXPECT_EQ(logged[0].target, "/linux/latest.json?t=1700000000&b=x%20y&a=");

  // The client's default request headers.
  auto header = [&](const std::string& name) {
    auto it = logged[0].headers.find(name);
    return it == logged[0].headers.end() ? std::string() : it->second;
  };
  EXPECT_EQ(header("Accept"), "*/*");
  // gzip only where libcurl can decode it (the Windows build's libcurl has no zlib).
  EXPECT_EQ(header("Accept-Encoding"),
            (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_LIBZ) ? "gzip" : "");
  EXPECT_TRUE(header("User-Agent").starts_with("libcurl/")) << header("User-Agent");

  ASSERT_TRUE(patcher.get(server_.url() + "/linux/latest.json", {}, kBodyLimit));
  EXPECT_EQ(server_.requests()[1].target, "/linux/latest.json");
}

// A conditional request: the kept validators go out (only those that can go into a header line
// as they are), a 304 is an answer, and the answer's own validators come back.
TEST_F(PatcherTest, AConditionalRequestSendsTheKeptValidatorsAndTakesA304) {
  server_.set_handler([](const httplib::Request& req, httplib::Response& res) {
    res.set_header("ETag", "\"v2\"");
    res.set_header("Last-Modified", "Tue, 05 Jan 2027 02:00:00 GMT");
    // Like some object stores, it also answers 304 to a Last-Modified that has not moved, even
    // beside an ETag that differs: a manifest replaced within the same second.
    if (req.get_header_value("If-None-Match") == "\"v2\"" ||
        req.get_header_value("If-Modified-Since") == "Tue, 05 Jan 2027 02:00:00 GMT") {
      res.status = 304;
    } else {
      res.set_content("body", "application/json");
    }
    return true;
  });
  const Patcher patcher("/g", server_.url());
  const std::string url = server_.url() + "/m";
  struct Case {
    std::string name;
    Validators kept;
    bool not_modified;
    std::string if_none_match;      // as the server received it, "" for none
    std::string if_modified_since;  // likewise
  };
  const std::vector<Case> cases = {
      {"no copy", {}, false, "", ""},
      {"the server's copy", {"\"v2\"", "Tue, 05 Jan 2027 02:00:00 GMT"}, true, "\"v2\"", ""},
      {"an older copy", {"\"v1\"", ""}, false, "\"v1\"", ""},
      {"an older copy of the same second", {"\"v1\"", "Tue, 05 Jan 2027 02:00:00 GMT"}, false,
       "\"v1\"", ""},
      {"a copy without an ETag", {"", "Tue, 05 Jan 2027 02:00:00 GMT"}, false, "", ""},
      {"validators with line breaks", {"\"v2\"\r\nX-Injected: 1", "a\nb"}, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_log();
    auto answer = patcher.get_if_changed(url, {{"t", "1"}}, kBodyLimit, c.kept);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->not_modified, c.not_modified);
    EXPECT_EQ(answer->body, c.not_modified ? "" : "body");
    EXPECT_EQ(answer->validators.etag, "\"v2\"");
    EXPECT_EQ(answer->validators.last_modified, "Tue, 05 Jan 2027 02:00:00 GMT");
    const auto logged = server_.requests();
    ASSERT_EQ(logged.size(), 1u);
    const auto header = [&](const std::string& name) {
      auto it = logged[0].headers.find(name);
      return it == logged[0].headers.end() ? std::string() : it->second;
    };
    EXPECT_EQ(header("If-None-Match"), c.if_none_match);
    EXPECT_EQ(header("If-Modified-Since"), c.if_modified_since);
    EXPECT_EQ(header("X-Injected"), "");
    EXPECT_EQ(logged[0].target, "/m?t=1");
  }
}

TEST_F(PatcherTest, StatusOf400OrMoreFails) {
  server_.set_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/gone") return false;
    res.status = 410;
    res.set_content("gone", "text/plain");
    return true;
  });
  EXPECT_EQ(failure(get(server_.url() + "/missing")), "http status: 404");
  EXPECT_EQ(failure(get(server_.url() + "/gone")), "http status: 410");
  // The status is also data, for callers that treat one status differently (a missing signature).
  EXPECT_EQ(get(server_.url() + "/missing").error().http_status(), 404);
  EXPECT_EQ(get(server_.url() + "/gone").error().http_status(), 410);
}

TEST_F(PatcherTest, FollowsTenRedirectsButNotEleven) {
  // /hop/<n> redirects to /hop/<n-1>; /hop/0 answers.
  server_.set_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!req.path.starts_with("/hop/")) return false;
    int n = std::stoi(req.path.substr(5));
    if (n == 0) {
      res.set_content("arrived", "application/octet-stream");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1), n % 2 ? 302 : 301);
    }
    return true;
  });
  auto ten = get(server_.url() + "/hop/10");
  ASSERT_TRUE(ten) << failure(ten);
  EXPECT_EQ(*ten, "arrived");
  EXPECT_EQ(failure(get(server_.url() + "/hop/11")), "too many redirects");
}

// A content address on https is never redirected to plain http, where anyone on the way could hand
// out other files (and the launcher runs the game's executable from them); plain http addresses
// still follow redirects. The rule is taken from the content base as well as the request's own
// address, which lets a plain-http test server show it on the wire.
TEST_F(PatcherTest, HttpsNeverRedirectsToPlainHttp) {
  struct Case {
    const char* base;
    const char* url;
    std::string_view allowed;
  };
  for (const Case& c : {
           Case{"https://content.example", "https://content.example/x", "https"},
           Case{"HTTPS://content.example", "http://127.0.0.1/x", "https"},
           Case{"http://content.example", "https://cdn.example/x", "https"},
           Case{"http://content.example", "http://content.example/x", "http,https"},
           Case{"http://127.0.0.1:8080", "http://127.0.0.1:8080/x", "http,https"},
       }) {
    SCOPED_TRACE(std::string(c.base) + " " + c.url);
    EXPECT_EQ(allowed_redirect_protocols(c.base, c.url), c.allowed);
  }

  server_.set_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/moved") {
      res.set_redirect("/here");
    } else if (req.path == "/here") {
      res.set_content("arrived", "application/octet-stream");
    } else {
      return false;
    }
    return true;
  });
  const Patcher secure("/g", "https://content.example");
  EXPECT_EQ(failure(secure.get(server_.url() + "/moved", {}, kBodyLimit)), "redirect failed");
  EXPECT_EQ(server_.count("/here"), 0);
  const Patcher plain("/g", server_.url());
  auto followed = plain.get(server_.url() + "/moved", {}, kBodyLimit);
  ASSERT_TRUE(followed) << failure(followed);
  EXPECT_EQ(*followed, "arrived");
}

TEST(LoopbackHttp, OnlyPlainHttpToThisMachine) {
  struct Case {
    const char* url;
    bool loopback;
  };
  for (const Case& c : {
           Case{"http://127.0.0.1:8080", true},
           Case{"http://127.0.0.1/store/", true},
           Case{"HTTP://LocalHost:1/x", true},
           Case{"http://[::1]:9000", true},
           Case{"https://127.0.0.1:8080", false},
           Case{"http://content.example", false},
           Case{"http://127.0.0.1.example.com", false},
           Case{"http://localhost.example.com/", false},
           Case{"http://127.0.0.1@content.example/", false},
           Case{"http://127.0.0.2/", false},
           Case{"127.0.0.1:8080", false},
           Case{"", false},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_loopback_http(c.url), c.loopback);
  }
}

TEST_F(PatcherTest, RedirectsThatCannotBeFollowed) {
  server_.set_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/to-ftp") {
      res.set_redirect("ftp://127.0.0.1/file");
    } else if (req.path == "/nowhere") {
      res.status = 302;  // no Location
      res.set_content("not the object", "application/octet-stream");
    } else {
      return false;
    }
    return true;
  });
  EXPECT_EQ(failure(get(server_.url() + "/to-ftp")), "redirect failed");
  EXPECT_EQ(failure(get(server_.url() + "/nowhere")), "redirect failed");
}

TEST_F(PatcherTest, GzipBodiesAreDecoded) {
  const std::string text(100'000, 'w');
  server_.set_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/text") {
      // The server compresses text for clients that offer gzip.
      res.set_content(text, "text/plain");
    } else if (req.path == "/broken") {
      res.set_header("Content-Encoding", "gzip");
      const char broken[] = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03 this is no deflate stream";
      res.set_content(broken, sizeof broken - 1, "application/octet-stream");
    } else {
      return false;
    }
    return true;
  });
  auto body = get(server_.url() + "/text");
  ASSERT_TRUE(body) << failure(body);
  EXPECT_EQ(*body, text);
  // The limit counts decoded bytes (the compressed body is a few hundred bytes).
  EXPECT_EQ(failure(get(server_.url() + "/text", 50'000)),
            "the response body is larger than request limit: 50000");
  EXPECT_TRUE(failure(get(server_.url() + "/broken")).starts_with("gzip decompression failed: "))
      << failure(get(server_.url() + "/broken"));
}

// A server that keeps compressed copies beside its files answers every client that offers gzip
// with the compressed one: the client offers it only when it can decode it, so it reads the same
// text either way.
TEST_F(PatcherTest, CompressedCopyIsServedOnlyToAClientThatCanDecodeIt) {
  static constexpr char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x54\xc8\x4d\xcc\xcb\x4c\x4b\x2d\x2e\xd1"
      "\x51\x48\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e\x4d\x51\xc8\xcf\x53\x28\xc9\x48\x55\x28\xcf"
      "\x2c\x4a\x05\x00\x85\x29\x83\xbb\x22\x00\x00\x00";
  const std::string text = "a manifest, compressed on the wire";
  server_.set_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(kGzip, sizeof kGzip - 1, "application/octet-stream");
    } else {
      res.set_content(text, "application/json");
    }
    return true;
  });
  auto body = get(server_.url() + "/windows/latest.json");
  ASSERT_TRUE(body) << failure(body);
  EXPECT_EQ(*body, text);
}

// Serves <size> bytes at /sized/<size> with a length and at /chunked/<size> without one.
void serve_sized(TestServer& server) {
  server.set_handler([](const httplib::Request& req, httplib::Response& res) {
    const bool chunked = req.path.starts_with("/chunked/");
    if (!chunked && !req.path.starts_with("/sized/")) return false;
    const std::size_t size = std::stoull(req.path.substr(req.path.rfind('/') + 1));
    auto provider = [size](std::size_t offset, httplib::DataSink& sink) {
      static const std::string block(1 << 20, 'z');
      const std::size_t n = std::min(block.size(), size - offset);
      if (n == 0) {
        sink.done();
        return true;
      }
      return sink.write(block.data(), n);
    };
    if (chunked) {
      res.set_chunked_content_provider("application/octet-stream", provider);
    } else {
      res.set_content_provider(
          size, "application/octet-stream",
          [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return provider(offset, sink);
          });
    }
    return true;
  });
}

TEST_F(PatcherTest, BodyLimitHoldsWithAndWithoutALength) {
  serve_sized(server_);
  const std::string over = "the response body is larger than request limit: 3000000";
  for (const char* kind : {"/sized/", "/chunked/"}) {
    SCOPED_TRACE(kind);
    auto exact = get(server_.url() + kind + "3000000", 3'000'000);
    ASSERT_TRUE(exact) << failure(exact);
    EXPECT_EQ(exact->size(), 3'000'000u);
    EXPECT_EQ(failure(get(server_.url() + kind + "3000001", 3'000'000)), over);
  }
  // The real limit, with no length sent in advance.
  EXPECT_EQ(failure(get(server_.url() + "/chunked/" + std::to_string(kBodyLimit + 1))),
            "the response body is larger than request limit: 67108864");
}

// A response whose header (status line, fields, blank line) is exactly `size` bytes.
std::string header_of_size(std::size_t size) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail + "ok";
}

TEST_F(PatcherTest, ResponseHeaderLimitIs64KiB) {
  RawServer raw([](RawConnection& c) {
    const std::string target = c.target();
    if (target == "/exact") {
      c.send(header_of_size(65536));
    } else if (target == "/over") {
      c.send(header_of_size(65537));
    } else if (target == "/one-huge-line") {
      c.send(header_of_size(300'000));
    } else if (target == "/status-like-lines") {
      // Field lines that look like status lines still count against the one header they are in.
      std::string fields;
      for (int i = 0; i < 75; ++i) fields += "HTTP/1.1-Note: " + std::string(2000, 'h') + "\r\n";
      c.send(response("ok", fields));
    } else {
      // Many fields that only together pass the limit.
      std::string fields;
      for (int i = 0; i < 40; ++i) {
        fields += "X-Field-" + std::to_string(i) + ": " + std::string(2000, 'f') + "\r\n";
      }
      c.send(response("ok", fields));
    }
  });
  auto exact = get(raw.url() + "/exact");
  ASSERT_TRUE(exact) << failure(exact);
  EXPECT_EQ(*exact, "ok");
  EXPECT_EQ(failure(get(raw.url() + "/over")), "response header is too big: 65537 > 65536");
  for (const char* path : {"/many", "/one-huge-line", "/status-like-lines"}) {
    const std::string text = failure(get(raw.url() + path));
    EXPECT_TRUE(text.starts_with("response header is too big: ") && text.ends_with(" > 65536"))
        << path << ": " << text;
  }
}

// The client of a transfer whose time is a fake clock that the server's script moves on, so that
// the stall and low-speed rules see the silences and trickles of the script, however busy the
// machine is. The body goes through `get_from`'s sink, which lets the script wait until the client
// holds what was sent before it lets more time pass.
class TimedClient {
 public:
  explicit TimedClient(PatcherOptions options) : options_(std::move(options)) {
    options_.clock = &clock_;
  }

  FakeClock& clock() { return clock_; }

  // GETs `url`, the whole body as one text.
  Result<std::string> get(const std::string& url) {
    {
      std::lock_guard lock(mutex_);
      received_ = 0;
    }
    std::string body;
    auto got = Patcher("/game", "http://unused", options_)
                   .get_from(url, 0, kBodyLimit, [&](std::uint64_t, std::string_view piece) {
                     body += piece;
                     std::lock_guard lock(mutex_);
                     received_ += piece.size();
                     changed_.notify_all();
                     return true;
                   });
    if (!got) return std::unexpected(std::move(got.error()));
    return body;
  }

  // For the script: waits until the client's sink has taken `bytes` body bytes in all. False once
  // the client has gone.
  bool wait_received(RawConnection& c, std::uint64_t bytes) {
    return wait(c, [&] {
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, 5ms, [&] { return received_ >= bytes; });
    });
  }
  // For the script: waits until the client has read the clock since it was last moved on. False
  // once the client has gone.
  bool wait_look(RawConnection& c) {
    return wait(c, [&] { return clock_.wait_for_look(5ms); });
  }

 private:
  template <class Ready>
  static bool wait(RawConnection& c, Ready ready) {
    // Only a bound against a hang: the client answers each step at once.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!ready()) {
      if (!c.pause(0ms) || c.wait_closed(1ms) || std::chrono::steady_clock::now() > give_up) {
        return false;
      }
    }
    return true;
  }

  FakeClock clock_;
  PatcherOptions options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t received_ = 0;
};

TEST_F(PatcherTest, ABodyThatStopsArrivingFailsAfterTheStallWindow) {
  TimedClient client(PatcherOptions{.stall_timeout = 1s});
  RawServer raw([&](RawConnection& c) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n";
    const std::string body(4000, 's');
    if (c.target() == "/slow") {
      // Twice the window in all, but never silent for more than 50 ms.
      if (!c.send(head)) return;
      for (std::size_t sent = 0; sent < body.size(); sent += 100) {
        client.clock().advance(50ms);
        if (!c.send(body.substr(sent, 100)) || !client.wait_received(c, sent + 100)) return;
      }
    } else if (c.target() == "/silent") {
      client.clock().advance(1001ms);  // and never answers
      c.wait_closed(60s);
    } else {
      // The silence starts once the client has taken the bytes and its next look at the clock has
      // counted them (a look that first sees bytes counts as activity).
      if (c.send(head + body.substr(0, 1000)) && client.wait_received(c, 1000)) {
        client.clock().advance(1ms);
        if (client.wait_look(c)) client.clock().advance(1001ms);
      }
      c.wait_closed(60s);
    }
  });
  auto slow = client.get(raw.url() + "/slow");
  ASSERT_TRUE(slow) << failure(slow);
  EXPECT_EQ(slow->size(), 4000u);
  EXPECT_EQ(failure(client.get(raw.url() + "/stalled")), "body data reading stalled");
  EXPECT_EQ(failure(client.get(raw.url() + "/silent")), "body data reading stalled");
}

// The bounds that keep a server from holding a request for ever: one that answers nothing fails by
// the stall rule, one that trickles (the header or the body) by the low-speed rule, while a slow
// link that keeps moving finishes although it takes longer than either window. Windows of a
// second or two of the fake clock stand for the real half minute.
TEST_F(PatcherTest, SilentAndTricklingServersFailWhileASlowMovingLinkFinishes) {
  constexpr std::size_t kSlowBody = 60'000;
  TimedClient client(PatcherOptions{
      .stall_timeout = 1s, .low_speed_bytes_per_second = 1024, .low_speed_window = 2s});
  RawServer raw([&](RawConnection& c) {
    const std::string target = c.target();
    if (target == "/silent") {
      client.clock().advance(1001ms);
      c.wait_closed(60s);
    } else if (target == "/trickle-body") {
      // 30 bytes a second: never silent for long, hopeless in total.
      if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
      for (std::uint64_t sent = 3;; sent += 3) {
        client.clock().advance(100ms);
        if (!c.send("ttt") || !client.wait_received(c, sent)) return;
      }
    } else if (target == "/trickle-header") {
      // A header line has no sink to report it: the script waits for the client's next look at the
      // clock, which comes a step or two after the line at most, far within the stall window.
      if (!c.send("HTTP/1.1 200 OK\r\n")) return;
      do {
        client.clock().advance(100ms);
      } while (c.send("X: 1\r\n") && client.wait_look(c));
    } else if (target == "/slow") {
      // About 20 KB/s for three seconds.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSlowBody) + "\r\n\r\n");
      for (std::size_t sent = 0; sent < kSlowBody; sent += 2'000) {
        client.clock().advance(100ms);
        if (!c.send(std::string(2'000, 's')) || !client.wait_received(c, sent + 2'000)) return;
      }
    }
  });

  struct Case {
    const char* target;
    const char* failure;  // "" for success
    std::chrono::milliseconds window;  // the rule's window: the failure comes once it has passed
  };
  const char* too_slow = "body data arriving too slowly: under 1024 bytes per second for 2 s";
  for (const Case& c : {Case{"/silent", "body data reading stalled", 1s},
                        Case{"/trickle-body", too_slow, 2s}, Case{"/trickle-header", too_slow, 2s},
                        Case{"/slow", "", 3s}}) {
    SCOPED_TRACE(c.target);
    const auto start = client.clock().steady_now();
    auto got = client.get(raw.url() + c.target);
    const auto took = client.clock().steady_now() - start;
    if (*c.failure == '\0') {
      ASSERT_TRUE(got) << failure(got);
      EXPECT_EQ(got->size(), kSlowBody);
      EXPECT_GE(took, c.window) << "longer than either window";
    } else {
      EXPECT_EQ(failure(got), c.failure);
      // Once the window has passed, not before. (How far past depends on how often libcurl asks
      // the client to look while bytes keep coming, which the script cannot see.)
      EXPECT_GE(took, c.window);
    }
  }
  // The defaults keep the launcher's update check within 35 s of an answer that does not come.
  const PatcherOptions defaults;
  EXPECT_LE(std::max(defaults.stall_timeout, defaults.low_speed_window), 30s);
  EXPECT_LE(defaults.connect_timeout, 30s);
}

#ifndef _WIN32
// A loopback port whose queue of waiting connections is full, so that a new connection is never
// completed: the system drops its attempts, as a dead or filtering host does.
class FullListenQueue {
 public:
  FullListenQueue() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::listen(listener_, 0) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
    // The queue is full once one of them is connected; the others' attempts are dropped.
    std::vector<pollfd> polls;
    for (int fd : fillers_) polls.push_back({fd, POLLOUT, 0});
    if (::poll(polls.data(), polls.size(), 60'000) <= 0) port_ = 0;
  }
  ~FullListenQueue() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(PatcherTest, AConnectionThatIsNeverCompletedFailsAfterTheConnectTimeOut) {
  FullListenQueue queue;
  ASSERT_NE(queue.port(), 0);
  PatcherOptions options;
  options.connect_timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  const std::string text =
      failure(get("http://127.0.0.1:" + std::to_string(queue.port()) + "/x", kBodyLimit, options));
  EXPECT_EQ(text, "connection failed: no connection within 1 s");
  // A bound against a hang only: without the time-out the system gives up after about two minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}
#endif

// A transfer can be abandoned from another thread, whether the answer is still awaited or its body
// is arriving slowly; an unset flag changes nothing. The script raises the flag itself once the
// request is in, so the cancel always lands while the transfer is under way.
TEST_F(PatcherTest, ACancelledTransferStopsAsStopped) {
  std::atomic<bool> cancel{false};
  std::stop_source stop;
  // A fake clock that nothing moves on: no stall rule can end these transfers, only the cancel.
  FakeClock clock;
  RawServer raw([&](RawConnection& c) {
    if (c.target() == "/dripping") {
      // The flag goes up once the client has looked at the clock after the first bytes went out.
      clock.advance(1ms);
      if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100, 'd')) ||
          !clock.wait_for_look(60s)) {
        return;
      }
      cancel = true;
      for (int i = 0; i < 600 && c.send(std::string(100, 'd')); ++i) c.pause(100ms);
    } else if (c.target() == "/quick") {
      c.send(response("fine"));
    } else if (c.target() == "/stop") {
      stop.request_stop();
      c.wait_closed(60s);  // never answers
    } else {
      cancel = true;
      c.wait_closed(60s);  // never answers
    }
  });
  const Patcher patcher("/game", "http://unused", PatcherOptions{.clock = &clock});
  for (const std::string target : {"/silent", "/dripping"}) {
    SCOPED_TRACE(target);
    cancel = false;
    auto got = patcher.get(raw.url() + target, {}, kBodyLimit, &cancel);
    EXPECT_EQ(failure(got), "stopped");
    EXPECT_EQ(got.error().kind(), Error::Kind::stopped);
  }
  std::atomic<bool> never{false};
  auto quick = patcher.get(raw.url() + "/quick", {}, kBodyLimit, &never);
  ASSERT_TRUE(quick) << failure(quick);
  EXPECT_EQ(*quick, "fine");

  // The Patcher's stop request does the same for every request it makes, range requests included,
  // and once requested no request goes out at all. (Without the stop, the silent server would
  // hold the request until the default stall window ended it as "body data reading stalled".)
  const Patcher stoppable("/game", "http://unused", PatcherOptions{.stop = stop.get_token()});
  auto stopped = stoppable.get(raw.url() + "/stop", {}, kBodyLimit);
  EXPECT_EQ(failure(stopped), "stopped");
  EXPECT_EQ(stopped.error().kind(), Error::Kind::stopped);
  const int connections = raw.connections();
  auto never_sent = stoppable.get(raw.url() + "/quick", {}, kBodyLimit);
  EXPECT_EQ(failure(never_sent), "stopped");
  EXPECT_EQ(never_sent.error().kind(), Error::Kind::stopped);
  auto range = stoppable.get_range(raw.url() + "/quick", 0, 4, [](std::string_view) {
    return true;
  });
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().to_string(), "stopped");
  EXPECT_EQ(range.error().kind(), Error::Kind::stopped);
  EXPECT_EQ(raw.connections(), connections);
}

// Failures after a successful answer's header are marked as body-read failures; failures before
// it, and error statuses, are not.
TEST_F(PatcherTest, FailuresWhileReadingTheBodyAreMarkedAsSuch) {
  RawServer raw([](RawConnection& c) {
    const std::string target = c.target();
    if (target == "/short") {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x'));
    } else if (target == "/closed") {
      // Closes without answering.
    } else if (target == "/missing") {
      c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
  });
  struct Case {
    const char* path;
    std::uint64_t limit;
    Error::Kind kind;
    const char* prefix;
    int status;  // the status the error carries, 0 for none
  };
  for (const Case& c : {
           Case{"/short", kBodyLimit, Error::Kind::body_read, "io: ", 0},
           Case{"/short", 5, Error::Kind::bad_answer, "the response body is larger than", 0},
           Case{"/closed", kBodyLimit, Error::Kind::general, "io: ", 0},
           Case{"/missing", kBodyLimit, Error::Kind::bad_answer, "http status: 404", 404},
       }) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.limit));
    auto got = get(raw.url() + c.path, c.limit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().http_status(), c.status);
    EXPECT_TRUE(got.error().outermost().starts_with(c.prefix)) << got.error().to_string();
  }
}

// A range request takes exactly the range: an answer with the whole object (status 200), with
// another range, or with a longer body is the server's problem, and nothing beyond the range is
// handed on.
TEST_F(PatcherTest, GetRangeTakesTheRangeAndNoMore) {
  const std::string object = testing::random_bytes(100, 40);
  const std::string range = object.substr(10, 20);
  RawServer raw([&](RawConnection& c) {
    const std::string target = c.target();
    const auto partial = [&](const std::string& content_range, const std::string& body) {
      return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + content_range +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    if (target == "/exact") c.send(partial("10-29/100", range));
    if (target == "/whole") c.send(response(object));
    if (target == "/elsewhere") c.send(partial("0-19/100", object.substr(0, 20)));
    if (target == "/longer") c.send(partial("10-29/100", object.substr(10, 60)));
  });
  struct Case {
    const char* path;
    std::string failure;  // "" for success
  };
  for (const Case& c : {
           Case{"/exact", ""},
           Case{"/whole", "the server did not answer with the range asked for"},
           Case{"/elsewhere", "the server did not answer with the range asked for"},
           Case{"/longer", "the response body is larger than request limit: 20"},
       }) {
    SCOPED_TRACE(c.path);
    std::string handed;
    auto got = Patcher("/game", raw.url())
                   .get_range(raw.url() + c.path, 10, 20, [&](std::string_view piece) {
                     handed += piece;
                     return true;
                   });
    if (c.failure.empty()) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(handed, range);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.failure);
    EXPECT_EQ(got.error().kind(), Error::Kind::bad_answer);
    EXPECT_TRUE(range.starts_with(handed)) << handed.size() << " bytes handed on";
  }
}

// A GET from an offset: each answer is taken only where it says the bytes belong. A range that
// starts elsewhere, or in an encoding, or that the server cannot give, hands nothing on.
TEST_F(PatcherTest, GetFromPlacesEachAnswerOrRefusesIt) {
  const std::string object = "0123456789";
  std::mutex mutex;
  std::vector<std::string> heads;
  RawServer raw([&](RawConnection& c) {
    {
      std::lock_guard lock(mutex);
      heads.push_back(c.request());
    }
    const std::string target = c.target();
    const auto partial = [&](const std::string& range, const std::string& body,
                             const std::string& fields = "") {
      return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + range +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + fields + "\r\n" + body;
    };
    if (target == "/whole") c.send(response(object));
    if (target == "/rest") c.send(partial("4-9/10", object.substr(4)));
    if (target == "/elsewhere") c.send(partial("3-9/10", object.substr(3)));
    if (target == "/encoded") {
      c.send(partial("4-9/10", object.substr(4), "Content-Encoding: gzip\r\n"));
    }
    if (target == "/unsatisfiable") {
      c.send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n");
    }
  });
  struct Case {
    const char* path;
    std::uint64_t from;
    bool taken;
    std::vector<std::pair<std::uint64_t, std::string>> pieces;
  };
  const std::vector<Case> cases = {
      {"/whole", 0, true, {{0, object}}}, {"/rest", 4, true, {{4, object.substr(4)}}},
      {"/whole", 4, true, {{0, object}}},  // a server that ignores ranges
      {"/elsewhere", 4, false, {}},       {"/encoded", 4, false, {}},
      {"/unsatisfiable", 4, false, {}},
  };
  const Patcher patcher("/game", raw.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " from " + std::to_string(c.from));
    {
      std::lock_guard lock(mutex);
      heads.clear();
    }
    // The pieces as handed on, joined where one continues the last.
    std::vector<std::pair<std::uint64_t, std::string>> pieces;
    auto got = patcher.get_from(
        raw.url() + c.path, c.from, kBodyLimit, [&](std::uint64_t at, std::string_view piece) {
          if (!pieces.empty() && pieces.back().first + pieces.back().second.size() == at) {
            pieces.back().second += piece;
          } else {
            pieces.emplace_back(at, std::string(piece));
          }
          return true;
        });
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.taken);
    EXPECT_EQ(pieces, c.pieces);
    std::lock_guard lock(mutex);
    ASSERT_EQ(heads.size(), 1u);
    if (c.from > 0) {
      EXPECT_NE(heads[0].find("\r\nRange: bytes=" + std::to_string(c.from) + "-\r\n"),
                std::string::npos)
          << heads[0];
      EXPECT_EQ(heads[0].find("Accept-Encoding"), std::string::npos) << heads[0];
    } else {
      EXPECT_EQ(heads[0].find("Range:"), std::string::npos) << heads[0];
    }
  }
}

TEST_F(PatcherTest, TransportFailures) {
  RawServer raw([](RawConnection& c) {
    if (c.target() == "/short") c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    if (c.target() == "/garbage") c.send("SPLAT\r\n\r\n");
    // "/empty": closes without a word.
  });
  struct Case {
    std::string url;
    std::string failure;  // whole text, or a prefix ending in ": "
  };
  const std::vector<Case> cases = {
      {"http://nonexistent.invalid/x", "host not found"},
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/x", "connection failed"},
      {"ftp://127.0.0.1/x", "bad uri: "},
      {"http://[::1/x", "bad uri: "},
      {"", "bad uri: "},
      {raw.url() + "/short", "io: "},
      {raw.url() + "/empty", "io: "},
      {raw.url() + "/garbage", "protocol: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string text = failure(get(c.url));
    if (c.failure.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.failure) && text.size() > c.failure.size()) << text;
    } else {
      EXPECT_EQ(text, c.failure);
    }
  }
}

TEST_F(PatcherTest, SequentialRequestsOnAThreadShareOneConnection) {
  for (int i = 0; i < 4; ++i) server_.put("/c/" + std::to_string(i), std::string(1000 + i, 'c'));
  auto fetch_all = [this](std::vector<std::string>& out) {
    Patcher patcher("/g", server_.url());
    for (int i = 0; i < 4; ++i) {
      auto body = patcher.get(server_.url() + "/c/" + std::to_string(i), {}, kBodyLimit);
      out.push_back(body ? *body : failure(body));
    }
  };
  std::vector<std::string> a;
  std::vector<std::string> b;
  std::thread first([&] { fetch_all(a); });
  std::thread second([&] { fetch_all(b); });
  first.join();
  second.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(a[i], std::string(1000 + i, 'c'));
    EXPECT_EQ(b[i], std::string(1000 + i, 'c'));
  }
  std::set<int> ports;
  for (const auto& r : server_.requests()) ports.insert(r.remote_port);
  EXPECT_EQ(server_.total_requests(), 8);
  EXPECT_EQ(ports.size(), 2u);  // one connection per thread
}

// Proxy choice: each row sets some variables; the one named `chosen` points at a proxy that
// answers, every other one at a port where nothing listens.
TEST_F(PatcherTest, ProxyVariablesAreReadInOrder) {
  TestServer proxy;
  const std::string good = proxy.url();
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::vector<std::string> set;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {{"http_proxy"}, "http_proxy"},
      {{"HTTP_PROXY"}, "HTTP_PROXY"},
      {{"ALL_PROXY", "http_proxy"}, "ALL_PROXY"},
      {{"all_proxy", "HTTPS_PROXY"}, "all_proxy"},
      {{"HTTPS_PROXY", "HTTP_PROXY"}, "HTTPS_PROXY"},
      {{"https_proxy", "HTTP_PROXY", "http_proxy"}, "https_proxy"},
      {{"HTTP_PROXY", "http_proxy"}, "HTTP_PROXY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    if (same_variable_twice(c.set)) {
      std::cout << "case " << c.chosen << " skipped: variable names ignore case here\n";
      continue;
    }
    ProxyEnv env;
    for (const auto& name : c.set) env.set(name.c_str(), name == c.chosen ? good : dead);
    Patcher patcher("/g", "http://content.example");
    EXPECT_EQ(patcher.proxy(), good);
    proxy.clear_log();
    auto body = patcher.get("http://content.example/linux/latest.json", {{"t", "1"}}, kBodyLimit);
    EXPECT_EQ(failure(body), "http status: 404");
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "http://content.example/linux/latest.json?t=1");
  }
}

TEST_F(PatcherTest, ProxyWithoutSchemeEmptyValuesAndBadValues) {
  TestServer proxy;
  {
    // An empty variable is skipped; a bare host:port is a plain HTTP proxy.
    ProxyEnv env;
    env.set("ALL_PROXY", "");
    env.set("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
    Patcher patcher("/g", "http://content.example");
    EXPECT_EQ(failure(patcher.get("http://content.example/x", {}, kBodyLimit)), "http status: 404");
    EXPECT_EQ(proxy.count("http://content.example/x"), 1);
  }
  {
    // An unusable value gives way to a usable one further down the list.
    ProxyEnv env;
    env.set("ALL_PROXY", "ftp://127.0.0.1:21");
    env.set("HTTP_PROXY", proxy.url());
    EXPECT_EQ(Patcher("/g", "http://c").proxy(), proxy.url());
  }
  for (const char* bad :
       {"ftp://127.0.0.1:21", "http://:8080", "http://[nonsense", "http://h:99999"}) {
    SCOPED_TRACE(bad);
    ProxyEnv env;
    env.set("https_proxy", bad);
    Patcher patcher("/g", "http://c");
    EXPECT_EQ(patcher.proxy(), bad);
    EXPECT_EQ(failure(patcher.get(server_.url() + "/x", {}, kBodyLimit)), "invalid proxy url");
  }
  EXPECT_EQ(server_.total_requests(), 0);
}

TEST_F(PatcherTest, NoProxyHostsGoDirect) {
  server_.put("/direct", "direct");
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::map<std::string, std::string> vars;
    bool direct;
  };
  const std::vector<Case> cases = {
      {{{"NO_PROXY", "127.0.0.1"}}, true},
      {{{"no_proxy", "example.org,127.0.0.1"}}, true},
      {{{"NO_PROXY", "*"}}, true},
      {{{"NO_PROXY", "example.org"}, {"no_proxy", "127.0.0.1"}}, false},  // NO_PROXY wins
      {{{"NO_PROXY", "example.org"}}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& [name, value] : c.vars) names.push_back(name);
    if (same_variable_twice(names)) {
      std::cout << "case with NO_PROXY and no_proxy skipped: variable names ignore case here\n";
      continue;
    }
    ProxyEnv env;
    env.set("ALL_PROXY", dead);
    for (const auto& [name, value] : c.vars) env.set(name.c_str(), value);
    Patcher patcher("/g", server_.url());
    SCOPED_TRACE(patcher.no_proxy());
    auto body = patcher.get(server_.url() + "/direct", {}, kBodyLimit);
    EXPECT_EQ(body ? *body : failure(body), c.direct ? "direct" : "connection failed");
  }
}

TEST_F(PatcherTest, FailedTunnelsThroughTheProxy) {
  FakeClock clock;
  RawServer proxy([&](RawConnection& c) {
    if (c.target() == "refuse.example:443") {
      // Setting up the tunnel is part of connecting: slower than the stall window, not a stall.
      // The client looks at the clock once the window has passed, and only then comes the answer.
      clock.advance(1500ms);
      if (!clock.wait_for_look(60s)) return;
      c.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    }
    // Anything else: the proxy hangs up without an answer.
  });
  env_.set("HTTPS_PROXY", proxy.url());
  Patcher patcher("/g", "https://content.example",
                  PatcherOptions{.clock = &clock, .stall_timeout = 1s});
  EXPECT_EQ(failure(patcher.get("https://refuse.example/x", {}, kBodyLimit)),
            "CONNECT proxy failed: tunnel refused with status 403");
  const std::string text = failure(patcher.get("https://vanish.example/x", {}, kBodyLimit));
  EXPECT_TRUE(text.starts_with("CONNECT proxy failed: ")) << text;
}

}  // namespace
}  // namespace wrenpatch::testing
