// The update check and download against HTTPS servers on 127.0.0.1 with a test CA made here, and
// the self_update command's steps around them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "launcher_updater/updater.hpp"
#include "raw_server.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "updater_fixtures.hpp"

namespace launcher::updater {
namespace {

using testing::LoopbackServer;
using testing::MinisignKey;
using testing::TestCa;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Events {
  std::vector<std::string> sent;  // "downloading <version>", "exit <status>", "restart"
  std::vector<std::string> notices;
  std::vector<std::string> check_failures;
  std::vector<TransferProgress> progress;
  // What the restart hook answers; the real launcher's hook checks the new file first.
  std::function<wrenpatch::Status(const std::filesystem::path&)> restart_check;
  SelfUpdateHooks hooks() {
    return {
        .downloading =
            [this](const Update& update) { sent.push_back("downloading " + update.version); },
        .download_progress = [this](const TransferProgress& p) { progress.push_back(p); },
        .not_installable =
            [this](const Update& update, const wrenpatch::Error& why) {
              notices.push_back(update.version + ": " + why.to_string());
            },
        .check_failed =
            [this](const wrenpatch::Error& why) { check_failures.push_back(why.to_string()); },
        .exit = [this](int status) { sent.push_back("exit " + std::to_string(status)); },
        .restart = [this](const std::filesystem::path& executable) -> wrenpatch::Status {
          sent.push_back("restart");
          return restart_check ? restart_check(executable) : wrenpatch::Status{};
        },
        .not_retried = [this](const Update&, const std::string& why) { notices.push_back(why); },
        .updated = [this](const std::string& version) { sent.push_back("updated " + version); }};
  }
};

class UpdaterHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [cert, key_file] = ca.issue("loopback", "IP:127.0.0.1,DNS:localhost");
    server = std::make_unique<LoopbackServer>(cert, key_file);
    testing::spit(launcher_copy, old_launcher);
    config.endpoint = server->url() + "/launcher/latest.json";
    config.pubkey = key.pubkey();
    config.current_version = "1.0.0";
    // Fixed values, whatever machine runs the tests, so the platform keys in the release documents
    // can be literal. The ELF headers, in contrast, follow the real build.
    config.target = {"linux", "x86_64", "appimage"};
    config.transport.extra_ca_file = ca.ca_file().string();
    // Points the replacement at a file in the temporary folder, so that an update does not
    // overwrite the running test program.
    config.executable = launcher_copy;
  }

  // Publishes `installer` signed with `key` under version `version` for this build.
  void publish(const std::string& version, const std::string& installer,
               const std::string& comment = "") {
    server->put("/download/launcher", installer);
    // The entry is keyed `linux-x86_64`, without the `-appimage` suffix of the configured target,
    // so tests that use this also depend on the fallback to the shorter key. An empty comment
    // leaves minisign's default in the signature.
    nlohmann::json doc = {{"version", version},
                          {"platforms",
                           {{"linux-x86_64",
                             {{"url", server->url() + "/download/launcher"},
                              {"signature", key.sign(installer, true, comment)}}}}}};
    server->put("/launcher/latest.json", doc.dump(), "application/json");
  }

  // Announces 1.0.1, signed for the new launcher, as downloadable from `url`.
  void announce_at(const std::string& url) {
    nlohmann::json doc = {
        {"version", "1.0.1"}, {"url", url}, {"signature", key.sign(new_launcher)}};
    server->put("/launcher/latest.json", doc.dump(), "application/json");
  }

  int requests_for(const std::string& path) const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& r : server->log()) n += r.path == path;
    return n;
  }

  // Must stay the first member: the CA, the key and the launcher path are built from it in
  // declaration order, and it is destroyed after them.
  wrenpatch::testing::TempDir dir;
  TestCa ca{dir / "ca"};
  MinisignKey key{dir / "key"};
  std::unique_ptr<LoopbackServer> server;
  // Both have a valid header for this machine, so they pass the format check; the text after it
  // tells in an assertion which of the two is on disk.
  const std::string old_launcher = testing::elf_program("old launcher");
  const std::string new_launcher = testing::elf_program("new launcher");
  const std::filesystem::path launcher_copy = dir / "bin" / "launcher";
  UpdaterConfig config;
};

TEST_F(UpdaterHttps, NoContentMeansNoUpdateAndNoEvent) {
  server->status("/launcher/latest.json", 204);
  auto checked = check_for_update(config);
  ASSERT_TRUE(checked) << checked.error().to_string();
  // There are two layers here: the check itself succeeded, and the optional inside it is empty
  // because there is no update.
  EXPECT_FALSE(*checked);

  Events events;
  EXPECT_TRUE(self_update(config, events.hooks()));
  EXPECT_TRUE(events.sent.empty());
  auto log = server->log();
  // One request from the direct check and one from self_update; a download would have added a
  // third.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].accept, "application/json");
  EXPECT_EQ(log[0].user_agent, "wren-updater/1.0.0");
}

TEST_F(UpdaterHttps, CheckFailuresEndQuietly) {
  auto signature = key.sign(new_launcher);
  auto single = [&](const std::string& version) {
    return nlohmann::json{{"version", version},
                          {"url", server->url() + "/download/launcher"},
                          {"signature", signature}}
        .dump();
  };
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // check_for_update's text; "" = no update, no error
  };
  const std::string at = "checking for a launcher update at " + config.endpoint + ": ";
  const Case cases[] = {
      {"server error", 500, "", at + "Check request failed with status: 500 Internal Server Error"},
      {"not found", 404, "", at + "Check request failed with status: 404 Not Found"},
      {"bad json", 200, "{", ""},
      {"both name and version", 200,
       R"({"version":"1.0.1","name":"1.0.1","url":"https://h/x","signature":"s"})",
       at + "invalid launcher release document: duplicate field `version`"},
      {"same version", 200, single("1.0.0"), ""},
      {"same version with v", 200, single("v1.0.0"), ""},
      {"older", 200, single("0.9.9"), ""},
      {"pre-release of the current", 200, single("1.0.0-beta"), ""},
      {"no entry for this build", 200,
       R"({"version":"1.0.1","platforms":{"windows-x86_64":{"url":"https://h/x","signature":"s"}}})",
       at + "the release offers no download for platform `linux-x86_64-appimage` or "
            "`linux-x86_64`"},
      {"single form without signature", 200, R"({"version":"1.0.1","url":"https://h/x"})",
       at + "the release document has no `signature`"},
      {"too large", 200, R"({"version":"1.0.1","notes":")" + std::string(2 << 20, 'n') + "\"}",
       at + "request to " + config.endpoint + " failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->route("/launcher/latest.json", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    auto checked = check_for_update(config);
    if (c.error.empty() && c.name != "bad json") {
      ASSERT_TRUE(checked) << checked.error().to_string();
      EXPECT_FALSE(*checked);
    } else {
      ASSERT_FALSE(checked);
      if (c.name == "too large") {
        EXPECT_EQ(checked.error().to_string(), at + "the response from " + config.endpoint +
                                                   " is larger than the limit of 1048576 bytes");
      } else if (!c.error.empty()) {
        EXPECT_EQ(checked.error().to_string(), c.error);
      }
    }
    Events events;
    EXPECT_TRUE(self_update(config, events.hooks()));
    EXPECT_TRUE(events.sent.empty());
    // A failed check is told to the launcher (one line for its log); "no update" is not.
    if (checked) {
      EXPECT_TRUE(events.check_failures.empty());
    } else {
      EXPECT_EQ(events.check_failures, std::vector{checked.error().to_string()});
    }
  }
  EXPECT_EQ(requests_for("/download/launcher"), 0);
  EXPECT_EQ(testing::slurp(launcher_copy), old_launcher);

  // An endpoint that cannot be reached, and a configuration that cannot make an updater.
  Events events;
  UpdaterConfig unreachable = config;
  unreachable.endpoint = "https://127.0.0.1:1/launcher/latest.json";
  EXPECT_TRUE(self_update(unreachable, events.hooks()));
  UpdaterConfig broken = config;
  broken.endpoint = "not a url";
  EXPECT_TRUE(self_update(broken, events.hooks()));
  EXPECT_TRUE(events.sent.empty());
  EXPECT_EQ(events.check_failures.size(), 2u);
}

TEST_F(UpdaterHttps, RefusesUntrustedCertificatesAndWrongHostNames) {
  TestCa stranger(dir / "stranger");
  auto [foreign_cert, foreign_key] = stranger.issue("foreign", "IP:127.0.0.1,DNS:localhost");
  auto [wrong_cert, wrong_key] = ca.issue("wrong", "DNS:wrong.example");
  for (auto [cert, key_file, why] :
       {std::tuple{foreign_cert, foreign_key, "unable to get local issuer certificate"},
        std::tuple{wrong_cert, wrong_key, "subject name"}}) {
    LoopbackServer other(cert, key_file);
    other.put("/launcher/latest.json",
              R"({"version":"1.0.1","url":"https://h/x","signature":"s"})");
    UpdaterConfig c = config;
    c.endpoint = other.url() + "/launcher/latest.json";
    auto checked = check_for_update(c);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().to_string().find(why), std::string::npos)
        << checked.error().to_string();
    Events events;
    EXPECT_TRUE(self_update(c, events.hooks()));
    EXPECT_TRUE(events.sent.empty());
    // An untrusted certificate is not "no update": the launcher logs why.
    ASSERT_EQ(events.check_failures.size(), 1u);
    EXPECT_NE(events.check_failures[0].find(why), std::string::npos) << events.check_failures[0];
  }
  // Without the extra CA the test CA is not trusted either.
  UpdaterConfig system_only = config;
  system_only.transport.extra_ca_file.clear();
  server->status("/launcher/latest.json", 204);
  EXPECT_FALSE(check_for_update(system_only));
}

TEST_F(UpdaterHttps, PlainHttpOnlyToLoopbackWhenAllowed) {
  LoopbackServer plain;
  plain.status("/launcher/latest.json", 204);
  UpdaterConfig c = config;
  c.endpoint = plain.url() + "/launcher/latest.json";
  auto refused = check_for_update(c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "checking for a launcher update at " + c.endpoint +
                                             ": refusing plain http for " + c.endpoint +
                                             ": the update needs https");
  c.transport.allow_http_loopback = true;
  EXPECT_TRUE(check_for_update(c));
  // This machine by name is loopback too (the engine's rule), another address is not.
  const std::string port = c.endpoint.substr(c.endpoint.rfind(':') + 1);
  c.endpoint = "http://localhost:" + port;
  EXPECT_TRUE(check_for_update(c));
  c.endpoint = "http://127.0.0.2:" + port;
  auto elsewhere = check_for_update(c);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().to_string(), "checking for a launcher update at " + c.endpoint +
                                               ": refusing plain http for " + c.endpoint +
                                               ": the update needs https");

  // A redirect from https to plain http is refused too.
  publish("1.0.1", new_launcher);
  server->route("/download/launcher", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url() + "/download/launcher");
  });
  Events events;
  auto result = self_update(config, events.hooks());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "refusing plain http for " + plain.url() +
                                            "/download/launcher: the update needs https");
}

// The updater takes its proxy from the same variables, in the same order, as the engine's client:
// a player whose proxy lets the game update also gets launcher updates. (Left to itself, libcurl
// would ignore HTTP_PROXY and would not report an unusable proxy setting.)
TEST_F(UpdaterHttps, ProxyIsChosenLikeTheEnginesClient) {
  wrenpatch::testing::TestServer proxy;
  const std::string endpoint =
      "http://127.0.0.1:" + std::to_string(wrenpatch::testing::closed_port()) +
      "/launcher/latest.json";
  proxy.set_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    return true;
  });
  UpdaterConfig c = config;
  c.endpoint = endpoint;
  c.transport.allow_http_loopback = true;
  {
    wrenpatch::testing::ProxyEnv env;
    env.set("HTTP_PROXY", proxy.url());
    auto answer = check_for_update(c);
    ASSERT_TRUE(answer) << answer.error().to_string();
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, endpoint);
  }
  {
    wrenpatch::testing::ProxyEnv env;
    env.set("ALL_PROXY", "ftp://proxy.example:21");
    auto refused = check_for_update(c);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().ends_with(": invalid proxy url"))
        << refused.error().to_string();
  }
}

// Placeholders must be replaced in both spellings, since %7B%7B and %7D%7D are the percent-encoded
// {{ and }}. The route matches the exact path, so one placeholder left in place would give a 404
// and fail the check.
TEST_F(UpdaterHttps, PlaceholdersInTheEndpoint) {
  server->status("/u/1.0.0/linux/x86_64/appimage/1.0.0", 204);
  config.endpoint = server->url() +
                    "/u/{{current_version}}/%7B%7Btarget%7D%7D/{{arch}}/%7B%7Bbundle_type%7D%7D/"
                    "%7B%7Bcurrent_version%7D%7D";
  auto checked = check_for_update(config);
  ASSERT_TRUE(checked) << checked.error().to_string();
  EXPECT_EQ(requests_for("/u/1.0.0/linux/x86_64/appimage/1.0.0"), 1);
  // An empty bundle type becomes "unknown", which keeps the path segment from being empty.
  EXPECT_EQ(endpoint_url("https://h/{{bundle_type}}", "1.0.0", {"windows", "x86_64", ""}),
            "https://h/unknown");
}

TEST_F(UpdaterHttps, OneLauncherEventBeforeTheDownload) {
  publish("1.0.1", new_launcher);
  Events events;
  std::atomic<int> events_at_download{-1};
  server->route("/download/launcher", [&](const httplib::Request&, httplib::Response& res) {
    events_at_download = static_cast<int>(events.sent.size());
    res.status = 404;
  });
  auto result = self_update(config, events.hooks());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Download request failed with status: 404 Not Found");
  EXPECT_EQ(events.sent, std::vector<std::string>{"downloading 1.0.1"});
  EXPECT_EQ(events_at_download, 1);
  auto log = server->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].accept, "application/octet-stream");
  EXPECT_EQ(log[1].user_agent, "wren-updater/1.0.0");

  // Each run that finds the update sends its own event.
  server->status("/download/launcher", 599);
  result = self_update(config, events.hooks());
  EXPECT_EQ(result.error().to_string(),
            "Download request failed with status: 599 <unknown status code>");
  EXPECT_EQ(events.sent.size(), 2u);
  EXPECT_EQ(testing::slurp(launcher_copy), old_launcher);
}

// The data folder remembers the update installed last: the same update is not installed again
// for a day while the launcher still reports an older version; a newer one, an older memory, or a
// launcher that reached the version end that, and say that the launcher was updated.
TEST_F(UpdaterHttps, RemembersTheInstalledUpdateAndDoesNotRepeatIt) {
  using std::chrono::system_clock;
  const std::filesystem::path data = dir / "data" / "Wren Sagas";
  const std::filesystem::path memory = data / "launcher-update-attempt";
  config.data_dir = data;
  const auto now = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  auto seconds = [](system_clock::time_point t) {
    return std::to_string(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  };
  auto utc = [](system_clock::time_point t) {
    std::time_t time = system_clock::to_time_t(t);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text);
  };
  struct Case {
    std::string name;
    std::optional<std::pair<std::string, system_clock::time_point>> remembered;
    std::string announced;
    bool installs;
    std::optional<std::string> remembered_after;  // the version the file names afterwards
    bool took = false;  // the remembered update took: this start is the first since
  };
  const std::vector<Case> cases = {
      {"nothing remembered", std::nullopt, "1.0.1", true, "1.0.1"},
      {"the same update an hour ago", std::pair{"1.0.1", now - 1h}, "1.0.1", false, "1.0.1"},
      {"the same update, the clock set back since", std::pair{"1.0.1", now + 2h}, "1.0.1", false,
       "1.0.1"},
      {"the same update a day ago", std::pair{"1.0.1", now - 25h}, "1.0.1", true, "1.0.1"},
      {"a newer update than the remembered one", std::pair{"1.0.1", now - 1h}, "1.0.2", true,
       "1.0.2"},
      {"an update this launcher's version reached", std::pair{"1.0.0", now - 1h}, "1.0.0", false,
       std::nullopt, true},
      {"a memory that says nothing", std::pair{"not a version", now - 1h}, "1.0.1", true, "1.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::spit(launcher_copy, old_launcher);
    std::filesystem::remove_all(data);
    if (c.remembered) {
      std::filesystem::create_directories(data);
      testing::spit(memory, "version " + c.remembered->first + "\ntime " +
                                seconds(c.remembered->second) + "\n");
    }
    publish(c.announced, new_launcher);
    Events events;
    const auto before = system_clock::now();
    ASSERT_TRUE(self_update(config, events.hooks()));
    EXPECT_EQ(testing::slurp(launcher_copy), c.installs ? new_launcher : old_launcher);
    EXPECT_EQ(events.sent.size(), (c.installs ? 2u : 0u) + (c.took ? 1u : 0u));
    EXPECT_EQ(std::ranges::count(events.sent, std::string("updated 1.0.0")), c.took ? 1 : 0);
    if (!c.installs && c.remembered_after) {
      EXPECT_EQ(events.notices,
                std::vector<std::string>{"launcher update 1.0.1 was installed but this launcher "
                                         "still reports 1.0.0; not trying it again until " +
                                         utc(c.remembered->second + 24h)});
    } else {
      EXPECT_TRUE(events.notices.empty());
    }
    if (!c.remembered_after) {
      EXPECT_FALSE(std::filesystem::exists(memory));
      continue;
    }
    const std::string text = testing::slurp(memory);
    EXPECT_TRUE(text.starts_with("version " + *c.remembered_after + "\ntime ")) << text;
    if (c.installs) {
      // Written when the new launcher was in place.
      const auto written = system_clock::time_point(
          std::chrono::seconds(std::stoll(text.substr(text.find("time ") + 5))));
      EXPECT_GE(written, std::chrono::floor<std::chrono::seconds>(before));
      EXPECT_LE(written, system_clock::now());
    }
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      EXPECT_EQ(entry.path(), memory);
    }
  }

  // Without a data folder nothing is remembered, and nothing holds the update back.
  config.data_dir.clear();
  testing::spit(launcher_copy, old_launcher);
  publish("1.0.1", new_launcher);
  Events events;
  ASSERT_TRUE(self_update(config, events.hooks()));
  EXPECT_EQ(testing::slurp(launcher_copy), new_launcher);
}

// The download succeeds in these cases and the file is then refused, so each run sends the
// downloading event, returns an error, does not ask for a restart and leaves the old launcher's
// bytes in place.
TEST_F(UpdaterHttps, VerificationFailuresRejectAndInstallNothing) {
  MinisignKey stranger(dir / "stranger-key");
  struct Case {
    std::string name;
    std::string served;
    std::string signature;
    std::string pubkey;
    std::string error;
  };
  // A legacy signature, made without prehashing, whose trusted comment names version 1.0.2 while
  // the release below announces 1.0.3. The signature itself is valid, so only the version
  // comparison can refuse it.
  const std::string signed_for_102 = key.sign(new_launcher, false, "timestamp:1\tversion:1.0.2");
  // A correctly signed launcher that cannot run here must not replace this one.
  const std::uint16_t foreign_machine = build_elf_machine().machine == 183 ? 62 : 183;
  const std::string foreign_program = testing::elf_program("launcher", 0, 0, foreign_machine);
  // The last two cases are correctly signed, so they pass the signature check and fail at the
  // format check. "Other key" has no fixed text because its message contains key identifiers,
  // which differ from run to run.
  const Case cases[] = {
      {"tampered file", new_launcher + "!", key.sign(new_launcher), config.pubkey,
       "the signature does not match the downloaded file"},
      {"signed for another version", new_launcher, signed_for_102, config.pubkey,
       "The update was signed for version 1.0.2 but the update endpoint announced version 1.0.3. "
       "The endpoint response may have been tampered with to force installing a different "
       "release."},
      {"other key", new_launcher, stranger.sign(new_launcher), config.pubkey, ""},
      {"undecodable key", new_launcher, key.sign(new_launcher),
       "bm9wZQ==", "invalid public key: expected a comment line and a key line"},
      {"undecodable signature", new_launcher, "%%%", config.pubkey,
       "invalid signature: not Base64"},
      {"unknown installer bytes", "#!/bin/sh\necho hi\n", key.sign("#!/bin/sh\necho hi\n"),
       config.pubkey, "invalid updater binary format"},
      {"a program for another machine", foreign_program, key.sign(foreign_program), config.pubkey,
       "invalid updater binary format: the new launcher is a " +
           elf_machine_text(
               {build_elf_machine().elf_class, build_elf_machine().data, foreign_machine}) +
           " program, this launcher runs as " + elf_machine_text(build_elf_machine())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->put("/download/launcher", c.served);
    // The leading v is dropped before the version is compared and shown: the message above says
    // 1.0.3.
    nlohmann::json doc = {{"version", "v1.0.3"},
                          {"url", server->url() + "/download/launcher"},
                          {"signature", c.signature}};
    server->put("/launcher/latest.json", doc.dump());
    UpdaterConfig cfg = config;
    cfg.pubkey = c.pubkey;
    Events events;
    auto result = self_update(cfg, events.hooks());
    ASSERT_FALSE(result);
    if (!c.error.empty()) {
      EXPECT_EQ(result.error().to_string(), c.error);
    } else {
      EXPECT_TRUE(result.error().to_string().starts_with("the signature was made with key "))
          << result.error().to_string();
    }
    EXPECT_EQ(events.sent.size(), 1u);
    EXPECT_EQ(testing::slurp(launcher_copy), old_launcher);
  }
  // Nothing was left beside the launcher.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(launcher_copy.parent_path()), {}), 1);
}

TEST_F(UpdaterHttps, VerifiedUpdateReplacesTheExecutableAndRestarts) {
  publish("1.0.1", new_launcher, "timestamp:1\tversion:1.0.1");
  // Redirects on https are followed.
  server->route(
      "/launcher/latest.json",
      [&, doc = nlohmann::json{{"version", "1.0.1"},
                               {"url", server->url() + "/moved"},
                               {"signature", key.sign(new_launcher, true, "version:1.0.1")}}
                    .dump()](const httplib::Request&, httplib::Response& res) {
        res.set_content(doc, "application/json");
      });
  server->route("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server->url() + "/download/launcher");
  });
  // An unusual mode, so that finding it again afterwards shows it was taken from the old file and
  // is not a default.
  std::filesystem::permissions(launcher_copy, std::filesystem::perms(0750));
  Events events;
  ASSERT_TRUE(self_update(config, events.hooks()));
  // The whole list is compared, so this also shows that the exit hook was not called.
  EXPECT_EQ(events.sent, (std::vector<std::string>{"downloading 1.0.1", "restart"}));
  EXPECT_EQ(testing::slurp(launcher_copy), new_launcher);
  EXPECT_EQ(std::filesystem::status(launcher_copy).permissions(), std::filesystem::perms(0750));
  // One entry is the launcher itself; a second would be a temporary file left by the replacement.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(launcher_copy.parent_path()), {}), 1);
}

TEST_F(UpdaterHttps, CheckGivesUpOnAnEndpointThatDoesNotAnswer) {
  // One endpoint that never answers, one that answers a byte at a time: both keep the page on
  // "Checking for updates" unless the check has a limit. Either holds the request for longer than
  // the bound on the whole test below, which is one against a hang only.
  const wrenpatch::testing::RawServer::Script scripts[] = {
      [](wrenpatch::testing::RawConnection& c) { c.wait_closed(90s); },
      [](wrenpatch::testing::RawConnection& c) {
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{")) return;
        for (int i = 0; i < 450 && c.send(" ") && c.pause(200ms);) ++i;
      },
  };
  for (const auto& script : scripts) {
    wrenpatch::testing::RawServer silent(script);
    UpdaterConfig c = config;
    c.endpoint = silent.url() + "/launcher/latest.json";
    c.transport.allow_http_loopback = true;
    c.check_timeout = 700ms;
    auto started = Clock::now();
    auto checked = check_for_update(c);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().to_string(), "checking for a launcher update at " + c.endpoint +
                                               ": request to " + c.endpoint +
                                               " timed out: no complete answer within 700 ms");
    Events events;
    EXPECT_TRUE(self_update(c, events.hooks()));
    EXPECT_TRUE(events.sent.empty());
    EXPECT_LT(Clock::now() - started, 60s);
  }
  EXPECT_EQ(UpdaterConfig{}.check_timeout, 10s);
}

TEST_F(UpdaterHttps, StalledOrStoppedDownloadFailsClearly) {
  // The scripts hold the download for longer than the bound on each case below, which is one
  // against a hang only: the stall rule or the stop must end it. The trickle goes on until the
  // client gives up, so that a window in which a busy machine let the client fall behind (and
  // then read several pieces at once) only puts the stall off to the next window.
  struct Case {
    std::string name;
    wrenpatch::testing::RawServer::Script script;
    bool stop = false;  // the window closes during the download
    std::string error;  // after "the download from <url> " or "request to <url> "
  };
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  // The stop of the case that runs: the script requests it once the download request is in.
  std::stop_source* stop_now = nullptr;
  const Case cases[] = {
      {"no answer", [](wrenpatch::testing::RawConnection& c) { c.wait_closed(90s); }, false,
       "stalled: less than 1024 bytes per second received for 1 s"},
      {"header, then nothing",
       [&](wrenpatch::testing::RawConnection& c) {
         if (c.send(header)) c.wait_closed(90s);
       },
       false, "stalled: less than 1024 bytes per second received for 1 s"},
      {"a trickle of 320 bytes per second",
       [&](wrenpatch::testing::RawConnection& c) {
         if (!c.send(header)) return;
         for (int i = 0; i < 450 && c.send(std::string(64, 'x')) && c.pause(200ms);) ++i;
       },
       false, "stalled: less than 1024 bytes per second received for 1 s"},
      {"window closed",
       [&](wrenpatch::testing::RawConnection& c) {
         stop_now->request_stop();
         c.wait_closed(90s);
       },
       true, "stopped: the launcher is closing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wrenpatch::testing::RawServer slow(c.script);
    const std::string url = slow.url() + "/download/launcher";
    announce_at(url);
    UpdaterConfig cfg = config;
    cfg.transport.allow_http_loopback = true;
    cfg.download_stall_window = 1s;
    std::stop_source stop;
    stop_now = &stop;
    cfg.stop = stop.get_token();
    // A longer window for the stop case, so that only the stop can end it.
    if (c.stop) cfg.download_stall_window = 30s;
    Events events;
    auto started = Clock::now();
    auto result = self_update(cfg, events.hooks());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              (c.stop ? "request to " : "the download from ") + url + " " + c.error);
    EXPECT_LT(Clock::now() - started, 60s);
    EXPECT_EQ(events.sent.size(), 1u);
    EXPECT_EQ(testing::slurp(launcher_copy), old_launcher);
  }
  EXPECT_EQ(UpdaterConfig{}.download_stall_window, 30s);
  EXPECT_EQ(UpdaterConfig{}.download_min_bytes_per_second, 1024u);
}

TEST_F(UpdaterHttps, ADownloadThatCannotEndInItsTimeBudgetIsGivenUp) {
  // Both servers trickle 2 KiB per second, twice what the stall rule asks, for far longer than
  // the bound below: only the budget can end them. With a size the rate so far shows at once that
  // the download cannot make it; without one it must keep up the budget's rate after the base.
  struct Case {
    std::string name;
    std::string header;
    std::string error;  // a regular expression for what follows "the download from <url> "
  };
  const Case cases[] = {
      {"a size of 1 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n",
       "was given up: at the rate so far \\([0-9.]+ (KB|bytes) per second\\) its 1\\.0 MB "
       "would take [0-9].*, more than the 2 s it may take"},
      {"no size", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
       "was given up: it did not keep up 1\\.0 MB per second after its first 1 s \\([0-9.]+ "
       "(KB|bytes) in [0-9]+ s\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wrenpatch::testing::RawServer slow([&](wrenpatch::testing::RawConnection& conn) {
      if (!conn.send(c.header)) return;
      for (int i = 0; i < 900 && conn.send(std::string(128, 'x')) && conn.pause(62ms);) ++i;
    });
    const std::string url = slow.url() + "/download/launcher";
    announce_at(url);
    UpdaterConfig cfg = config;
    cfg.transport.allow_http_loopback = true;
    cfg.download_budget = {1s, 1 << 20, 500ms};
    Events events;
    auto started = Clock::now();
    auto result = self_update(cfg, events.hooks());
    ASSERT_FALSE(result);
    const std::string text = result.error().to_string();
    const std::string prefix = "the download from " + url + " ";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
    EXPECT_TRUE(std::regex_match(text.substr(prefix.size()), std::regex(c.error))) << text;
    EXPECT_LT(Clock::now() - started, 40s);
    EXPECT_EQ(testing::slurp(launcher_copy), old_launcher);
    // The page heard how it went, with what was left of the budget.
    ASSERT_FALSE(events.progress.empty());
    EXPECT_TRUE(events.progress.back().time_left.has_value());
    EXPECT_LT(events.progress.back().received, 1u << 20);
  }
}

TEST_F(UpdaterHttps, TheDownloadReportsItsProgressToTheEnd) {
  const std::string big = new_launcher + std::string(3 << 20, '\0');
  publish("1.0.1", big);
  Events events;
  ASSERT_TRUE(self_update(config, events.hooks()));
  EXPECT_EQ(events.sent, (std::vector<std::string>{"downloading 1.0.1", "restart"}));
  ASSERT_FALSE(events.progress.empty());
  std::uint64_t before = 0;
  for (const auto& p : events.progress) {
    EXPECT_GE(p.received, before);
    EXPECT_EQ(p.total, big.size());
    before = p.received;
  }
  EXPECT_EQ(events.progress.back().received, big.size());
  EXPECT_EQ(testing::slurp(launcher_copy), big);
}

TEST_F(UpdaterHttps, AFailedRestartIsTheCommandsFailure) {
  publish("1.0.1", new_launcher);
  // The old launcher's mode (no execute permission here) passes to the new one, which then
  // cannot be started.
  std::filesystem::permissions(launcher_copy, std::filesystem::perms(0644));
  Events events;
  // The same check that the launcher's hook makes before it records the file for the restart.
  events.restart_check = [](const std::filesystem::path& executable) {
    return check_startable(executable);
  };
  auto result = self_update(config, events.hooks());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "the new launcher " + launcher_copy.string() + " cannot be started: Permission denied");
  // The restart was reached, so the replacement had already succeeded: the error concerns starting
  // the new file, not installing it.
  EXPECT_EQ(events.sent.back(), "restart");

  // A hook's own failure is passed on as it is.
  events.restart_check = [](const std::filesystem::path&) -> wrenpatch::Status {
    return wrenpatch::fail("exec failed: No such file or directory");
  };
  // The version comes from the config, still 1.0.0, and not from the replaced file, so the second
  // run finds the same update again.
  result = self_update(config, events.hooks());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "exec failed: No such file or directory");
}

// The checks that must pass before the launcher hands over to the new file: a regular file,
// execute permission, and a program header for this machine. Each failing case breaks one of them,
// so that its own message appears.
TEST_F(UpdaterHttps, NewLauncherMustBeStartableHere) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::string bytes;  // "" for a folder
    fs::perms mode;
    std::string error;  // after "the new launcher <path> cannot be started"
  };
  // The script has execute permission and the system could run it through its interpreter; it is
  // refused all the same, because it has no ELF header.
  const Case cases[] = {
      {"a program for this machine", testing::elf_program("new"), fs::perms(0755), ""},
      {"not executable", testing::elf_program("new"), fs::perms(0644), ": Permission denied"},
      {"another machine",
       testing::elf_program("new", 0, 0, build_elf_machine().machine == 183 ? 62 : 183),
       fs::perms(0755),
       ": invalid updater binary format: the new launcher is a " +
           elf_machine_text(
               {build_elf_machine().elf_class, build_elf_machine().data,
                static_cast<std::uint16_t>(build_elf_machine().machine == 183 ? 62 : 183)}) +
           " program, this launcher runs as " + elf_machine_text(build_elf_machine())},
      {"a script", "#!/bin/sh\n", fs::perms(0755), ": invalid updater binary format"},
      {"a folder", "", fs::perms(0755), ": it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir / "startable" / c.name;
    // Empty bytes stand for a folder. Its mode 0755 includes the execute bits, so the permission
    // check alone would not catch it.
    if (c.bytes.empty()) {
      fs::create_directories(file);
    } else {
      testing::spit(file, c.bytes);
    }
    fs::permissions(file, c.mode);
    auto checked = check_startable(file);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().to_string(),
                "the new launcher " + file.string() + " cannot be started" + c.error);
    }
  }
  // A path that does not exist is refused as well; its message is not fixed here.
  EXPECT_FALSE(check_startable(dir / "startable" / "missing"));
}

TEST_F(UpdaterHttps, AStoppedWriteLeavesNothingBehind) {
  std::stop_source stop;
  // Requested before the write begins, so the result does not depend on timing.
  stop.request_stop();
  UpdaterConfig cfg = config;
  cfg.stop = stop.get_token();
  // 16 << 20 is 16777216 bytes after the header, a size at which writing takes noticeable work.
  const std::string big = testing::elf_program(std::string(16 << 20, 'x'));
  // Called directly, without the check, download and signature steps, so the stop can be seen only
  // by the installation itself.
  auto installed =
      install_update({reinterpret_cast<const std::uint8_t*>(big.data()), big.size()}, cfg);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().to_string(),
            "writing the new launcher stopped: the launcher is closing");
  EXPECT_EQ(testing::slurp(launcher_copy), old_launcher);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(launcher_copy.parent_path()), {}), 1);
}

// A replacement that was killed leaves its temporary file beside the launcher. The next run
// removes it, but must spare a file that another update is still writing and files that belong to
// a different program.
TEST_F(UpdaterHttps, LeftoversOfAnInterruptedReplacementAreRemovedAtStart) {
  namespace fs = std::filesystem;
  const fs::path folder = launcher_copy.parent_path();
  // The temporary name is built from the launcher's own file name, a marker and six characters;
  // ".other" below has the same form for another program.
  testing::spit(folder / ".launcher.update-Ab12Cd", "half a launcher");
  testing::spit(folder / ".launcher.update-Held01", "being written");
  testing::spit(folder / ".other.update-Xy34Zw", "not ours");
  // An update that still runs holds a lock on its file.
  int held = ::open((folder / ".launcher.update-Held01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock belongs to the open file and not to the process, so self_update, opening the file again,
  // meets this lock even though the test holds it in the same process. It must be held until
  // self_update has returned.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // No update is offered, so the cleanup has to happen in a run that replaces nothing.
  server->status("/launcher/latest.json", 204);
  Events events;
  EXPECT_TRUE(self_update(config, events.hooks()));
  ::close(held);
  EXPECT_FALSE(fs::exists(folder / ".launcher.update-Ab12Cd"));
  EXPECT_TRUE(fs::exists(folder / ".launcher.update-Held01"));
  EXPECT_TRUE(fs::exists(folder / ".other.update-Xy34Zw"));
  EXPECT_EQ(testing::slurp(launcher_copy), old_launcher);
}

}  // namespace
}  // namespace launcher::updater
