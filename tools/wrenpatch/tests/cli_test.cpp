// The command-line tool as a user runs it: exit statuses and texts for options out of range, and
// what `plan` prints for a game folder.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "raw_server.hpp"
#include "release.hpp"
#include "test_server.hpp"
#include "test_util.hpp"
#include "wrenpatch/apply.hpp"

namespace wrenpatch::testing {
namespace {

// make_preferred: Windows' command interpreter takes a leading '/' for an option.
CommandRun run_cli(const std::string& arguments) {
  return run_command(fs::path(WRENPATCH_CLI).make_preferred().string() + " " + arguments);
}

// Numbers are checked in full before they are narrowed: a value that wraps around to a valid one
// in a smaller type is still refused.
TEST(CliOptions, NumbersOutOfRangeAreUsageErrors) {
  const std::string publish = "publish --input in --output out --version 1 --launch a ";
  const std::string chunk_text = "--chunk-size must be 256 to 8388608 bytes";
  const std::string level_text = "--level must be 1 to 22";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--chunk-size 4294967552", chunk_text},  // 2^32 + 256
      {"--chunk-size 255", chunk_text},
      {"--chunk-size 8388609", chunk_text},
      {"--chunk-size 18446744073709551617", chunk_text},  // 2^64 + 1
      {"--chunk-size 99999999999999999999999999", chunk_text},
      {"--chunk-size -1", chunk_text},
      {"--chunk-size 1e6", chunk_text},
      {"--level 0", level_text},
      {"--level 23", level_text},
      {"--level 4294967297", level_text},  // 2^32 + 1
  };
  for (const auto& [options, text] : cases) {
    SCOPED_TRACE(options);
    const CommandRun run = run_cli(publish + options);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find(text), std::string::npos) << run.output;
  }
}

// Publishing refuses, with the tool's usual statuses, what would leave players with a game they
// cannot start or quietly move them back to an earlier release. Each step runs on the store that
// the steps before it left.
TEST(CliPublish, RefusesReleasesPlayersCouldNotUseOrWouldGoBackTo) {
  TempDir build;
  TempDir store;
  write_file(build / "bin/game", "#!/bin/sh\n");
  fs::permissions(build / "bin/game", fs::perms::owner_exec, fs::perm_options::add);
  write_file(build / "data/a.txt", "a");
  const std::string publish =
      "publish --input " + build.path().string() + " --output " + store.path().string() + " ";
  struct Step {
    std::string options;
    int status;
    std::string text;
  };
  const std::vector<Step> steps = {
      {"--version \"hello world\" --launch bin/game", 2,
       "wrenpatch publish: --version must be numbers separated by dots such as 1.2.0"},
      {"--version 1.1 --launch bin/nope", 1,
       "error: the launch program bin/nope is not a file of the build"},
      {"--version 1.1 --launch bin/game", 0, "published 1.1 for"},
      {"--version 1.1 --launch bin/game", 0, "published 1.1 for"},  // the same build again
      {"--version 1.0.9 --launch bin/game", 1,
       "error: version 1.0.9 is lower than the store's current release 1.1"},
      // Refused before the key is read (and its password asked for).
      {"--version 1.0.9 --launch bin/game --sign " + (build / "no-such-key").string(), 1,
       "error: version 1.0.9 is lower than the store's current release 1.1"},
      {"--version 1.1.0 --launch bin/game", 1,
       "error: version 1.1.0 is already the store's current release"},
      {"--version 1.1.0 --launch bin/game --allow-downgrade", 0, "published 1.1.0 for"},
      {"--version 1.0 --launch bin/game --allow-downgrade", 0, "published 1.0 for"},
#ifndef _WIN32  // Windows files have no executable bit
      {"--version 2 --launch data/a.txt", 1,
       "error: the launch program data/a.txt is not executable"},
#endif
      {"--help", 0, "  --allow-downgrade   publish even if the version is lower"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.options);
    const CommandRun run = run_cli(publish + step.options);
    EXPECT_EQ(run.status, step.status) << run.output;
    EXPECT_NE(run.output.find(step.text), std::string::npos) << run.output;
  }
}

// --progress json on a publish: its phases come one after another, reading (files), chunking (the
// build's bytes) and writing, each growing to its total.
TEST(CliPublish, JsonProgressGoesThroughThePhasesInOrder) {
  TempDir build;
  TempDir store;
  write_file(build / "bin/game", "#!/bin/sh\n");
  fs::permissions(build / "bin/game", fs::perms::owner_exec, fs::perm_options::add);
  write_file(build / "data/a.pak", random_bytes(3 << 20, 8));
  for (int i = 0; i < 20; ++i) {
    write_file(build / ("data/s" + std::to_string(i)), random_bytes(900, i));
  }
  const std::uint64_t bytes = 10 + (3 << 20) + 20 * 900;
  const CommandRun run = run_cli("publish --progress json --level 1 --chunk-size 65536 --input " +
                                 build.path().string() + " --output " + store.path().string() +
                                 " --version 1.0 --launch bin/game");
  ASSERT_EQ(run.status, 0) << run.output;
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> phases;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("{\"phase\":")) continue;
    const auto field = [&](const std::string& key) {
      const std::size_t at = line.find("\"" + key + "\":") + key.size() + 3;
      return std::stoull(line.substr(at));
    };
    const std::string name = line.substr(10, line.find('"', 10) - 10);
    if (order.empty() || order.back() != name) order.push_back(name);
    phases[name].emplace_back(field("done"), field("total"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"reading", "chunking", "writing"})) << run.output;
  for (const auto& [name, reports] : phases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(reports.front().first, 0u) << run.output;
    for (std::size_t i = 1; i < reports.size(); ++i) {
      EXPECT_GE(reports[i].first, reports[i - 1].first) << run.output;
      EXPECT_LE(reports[i].first, reports[i].second) << run.output;
    }
    EXPECT_EQ(reports.back().first, reports.back().second) << run.output;
  }
  EXPECT_EQ(phases["reading"].back().second, 22u);
  EXPECT_EQ(phases["chunking"].back().second, bytes);
  EXPECT_GT(phases["chunking"].size(), 2u) << "the chunking is reported along the way";
  EXPECT_GT(phases["writing"].back().second, 20u * 900) << "the pack of the small files";
}

// prune --dry-run lists the files that prune then removes, and both say what that frees.
TEST(CliPrune, TheDryRunListsWhatThePruneRemoves) {
  TempDir build;
  TempDir store;
  write_file(build / "bin/game", "#!/bin/sh\n");
  fs::permissions(build / "bin/game", fs::perms::owner_exec, fs::perm_options::add);
  const std::string publish = "publish --level 1 --input " + build.path().string() +
                              " --output " + store.path().string() + " --launch bin/game ";
  write_file(build / "data/a.pak", random_bytes(300'000, 1));
  ASSERT_EQ(run_cli(publish + "--version 1.0").status, 0);
  write_file(build / "data/a.pak", random_bytes(300'000, 2));
  ASSERT_EQ(run_cli(publish + "--version 1.1").status, 0);

  const std::string prune = "prune --keep 1 --store " + store.path().string();
  const CommandRun dry = run_cli(prune + " --dry-run");
  ASSERT_EQ(dry.status, 0) << dry.output;
  std::vector<std::string> listed;
  std::istringstream lines(dry.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with('\r')) line.pop_back();  // Windows' text-mode standard output
    if (line.starts_with("would free ")) break;
    listed.push_back(line);
    EXPECT_TRUE(fs::exists(store / line)) << line;
  }
  ASSERT_FALSE(listed.empty()) << dry.output;
  const std::string counts = std::to_string(listed.size()) + " files (";
  EXPECT_NE(dry.output.find("would free " + counts), std::string::npos) << dry.output;

  const CommandRun run = run_cli(prune);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("freed " + counts), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("releases no longer kept: 1"), std::string::npos) << run.output;
  for (const std::string& path : listed) EXPECT_FALSE(fs::exists(store / path)) << path;
  EXPECT_EQ(dry.output.substr(dry.output.find(" files (")),
            run.output.substr(run.output.find(" files (")));
}

// Every help text lists its commands or options with their descriptions starting in one column.
TEST(CliOptions, HelpTextsAlignTheirDescriptions) {
  for (const std::string command : {"", "publish", "prune", "check", "plan", "update", "upload",
                                    "launcher-update", "launcher-release"}) {
    SCOPED_TRACE(command);
    const CommandRun run = run_cli(command + " --help");
    EXPECT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    std::string line;
    std::set<std::size_t> columns;
    while (std::getline(lines, line)) {
      // A description's continuation, indented to the column (usage lines come before any).
      if (line.starts_with("   ")) {
        if (!columns.empty()) {
          EXPECT_TRUE(columns.contains(line.find_first_not_of(' '))) << line;
        }
        continue;
      }
      if (!line.starts_with("  ")) continue;
      // "  name  description": the name, at least two spaces, the description.
      const std::size_t gap = line.find("  ", 2);
      if (gap == std::string::npos) {
        ADD_FAILURE() << "no two spaces between name and description: " << line;
        continue;
      }
      columns.insert(line.find_first_not_of(' ', gap));
    }
    EXPECT_EQ(columns.size(), 1u) << run.output;
  }
}

// Every command reads its command line alike: "--name VALUE" or "--name=VALUE", "--help" or "-h"
// for its help on standard output, and a usage error (status 2) naming the command, then its help,
// for an unknown option, a value missing at the end, a flag given a value or a required option left
// out. The tool's own help lists every command.
TEST(CliOptions, EveryCommandReadsItsCommandLineAlike) {
  struct Case {
    std::string arguments;
    int status;
    std::string output;  // how the output starts
  };
  const std::vector<Case> cases = {
      {"", 2, "usage: wrenpatch <command> [options]\n"},
      {"help", 0, "usage: wrenpatch <command> [options]\n"},
      {"-h", 0, "usage: wrenpatch <command> [options]\n"},
      {"bogus --help", 2, "wrenpatch: unknown command 'bogus'\n\nusage: wrenpatch <command>"},
      {"publish --input=a --output=b --version=1 --launch=x --level=0", 2,
       "wrenpatch publish: --level must be 1 to 22\n\nusage: wrenpatch publish "},
      {"publish --input a --output b --version 1", 2,
       "wrenpatch publish: missing --launch\n\nusage: wrenpatch publish "},
      {"publish --allow-downgrade=1", 2, "wrenpatch publish: unknown option '--allow-downgrade=1'"},
      {"prune --store s --keep 0", 2,
       "wrenpatch prune: --keep must be a number of releases, at least 1\n\nusage: "
       "wrenpatch prune "},
      {"check --game g --url", 2,
       "wrenpatch check: --url needs a value\n\nusage: wrenpatch check "},
      {"plan --repair=yes", 2, "wrenpatch plan: unknown option '--repair=yes'"},
      {"update --bogus --help", 2, "wrenpatch update: unknown option '--bogus'\n\nusage: "},
      {"update --game g --help --bogus", 0, "usage: wrenpatch update "},
      {"launcher-update --endpoint=https://h/x --pubkey=k --current=1.0", 2,
       "wrenpatch launcher-update: --current must be a semantic version such as 1.0.0\n\n"
       "usage: wrenpatch launcher-update "},
      {"launcher-update --endpoint https://h/x", 2,
       "wrenpatch launcher-update: missing --pubkey\n\nusage: wrenpatch launcher-update "},
      {"launcher-update --endpoint https://h/x --pubkey k --download", 2,
       "wrenpatch launcher-update: --download needs a value\n\nusage: "},
      {"launcher-update --url http://h", 2, "wrenpatch launcher-update: unknown option '--url'"},
      {"launcher-update -h", 0, "usage: wrenpatch launcher-update "},
      {"launcher-release --version=1.2 --key=k --base-url=https://h --output=o --linux=l", 2,
       "wrenpatch launcher-release: --version must be a semantic version such as 1.2.0\n\n"
       "usage: wrenpatch launcher-release "},
      {"launcher-release --version 1.2.0 --key k --base-url https://h", 2,
       "wrenpatch launcher-release: missing --output\n\nusage: wrenpatch launcher-release "},
      {"launcher-release --force=1", 2, "wrenpatch launcher-release: unknown option '--force=1'"},
      {"launcher-release --bogus --help", 2,
       "wrenpatch launcher-release: unknown option '--bogus'"},
      {"launcher-release --help", 0, "usage: wrenpatch launcher-release "},
  };
  // Lines as the texts hold them: Windows' text streams end each with "\r\n".
  const auto lines_of = [](std::string output) {
    std::erase(output, '\r');
    return output;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const CommandRun run = run_cli(c.arguments);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_TRUE(lines_of(run.output).starts_with(c.output)) << run.output;
  }
  const std::string help = lines_of(run_cli("--help").output);
  for (const std::string command :
       {"publish", "prune", "check", "plan", "update", "upload", "launcher-update",
        "launcher-release"}) {
    EXPECT_NE(help.find("\n  " + command + " "), std::string::npos) << command;
  }
}

// The upload's options and credentials are checked before any request: usage errors, and a folder
// that is not a content store. The secret is in no output.
TEST(CliUpload, RefusesBadOptionsBeforeAnyRequest) {
  TempDir empty;
  const std::string secret = "s3cr3t-never-shown";
  const std::string base = "upload --store " + empty.path().string() + " ";
  const std::string here = " --endpoint http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::string arguments;
    bool credentials;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"--to s3://game/live" + here, false, 2, "set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"},
      {"--to https://game/live" + here, true, 2, "--to: the destination must start with s3://"},
      {"--to s3://Game" + here, true, 2, "--to: the bucket name must be 3 to 63 lowercase"},
      {"--to s3://game --jobs 0" + here, true, 2, "--jobs must be 1 to 64"},
      {"--to s3://game --jobs 65" + here, true, 2, "--jobs must be 1 to 64"},
      {"--to s3://game --progress fast" + here, true, 2, "--progress must be bar, json or none"},
      {"--to s3://game --region US_EAST" + here, true, 2, "--region must be lowercase letters"},
      {"--to s3://game --endpoint http://192.0.2.1", true, 2,
       "--endpoint must be an https address (plain http only to this machine"},
      {"--to s3://game" + here, true, 1,
       "error: " + empty.path().string() + " is not a content store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    if (c.credentials) {
      set_env("AWS_ACCESS_KEY_ID", "test:tester");
      set_env("AWS_SECRET_ACCESS_KEY", secret);
    } else {
      unset_env("AWS_ACCESS_KEY_ID");
      unset_env("AWS_SECRET_ACCESS_KEY");
    }
    const CommandRun run = run_cli(base + c.arguments);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.text), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(secret), std::string::npos) << run.output;
  }
  unset_env("AWS_ACCESS_KEY_ID");
  unset_env("AWS_SECRET_ACCESS_KEY");
}

// Plain http to another machine still works for a studio's local store, with one warning line on
// standard error; loopback addresses and https say nothing.
TEST(CliOptions, PlainHttpToAnotherMachineIsWarnedAbout) {
  TempDir game;
  const std::string port = std::to_string(closed_port());
  const std::string warning = " is plain http to another machine";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://nonexistent.invalid", true}, {"HTTP://nonexistent.invalid:" + port, true},
      {"http://127.0.0.1:" + port, false},  {"http://localhost:" + port, false},
      {"http://[::1]:" + port, false},      {"https://nonexistent.invalid", false},
  };
  for (const auto& [url, warned] : cases) {
    SCOPED_TRACE(url);
    const CommandRun run = run_cli("check --game " + game.path().string() + " --url " + url);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("\"online\":false"), std::string::npos) << run.output;
    const auto at = run.output.find(warning);
    EXPECT_EQ(at != std::string::npos, warned) << run.output;
    if (warned) {
      EXPECT_NE(run.output.find("warning: " + url + warning), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find(warning, at + 1), std::string::npos) << "warned twice";
    }
  }
}

// `plan --repair` on a game with a damaged file of the right size and an executable that lost its
// bit: the damaged file is rebuilt with all its chunks counted (none of them is still in it), the
// executable is only to be marked executable again.
TEST(CliPlan, RepairCountsTheChunksOfADamagedFileAndListsALostExecutableBit) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no executable bits";
#else
  TestServer server;
  TempDir dir;
  const fs::path game = dir / "game";
  const std::vector<ReleaseFile> files = {{"bin/game", random_bytes(5000, 1), true},
                                          {"data/a.pak", random_bytes(9000, 2)}};
  const Manifest manifest = make_release("1.0", files, 4096, &server);
  serve_manifest(server, manifest);
  ASSERT_TRUE(wrenpatch::update(Patcher(game, server.url()), WRENPATCH_PLATFORM_NAME, false, {}));
  write_file(game / "data/a.pak", random_bytes(9000, 3));
  ASSERT_EQ(::chmod((game / "bin/game").c_str(), 0644), 0);
  std::uint64_t packed = 0;
  for (const Chunk& chunk : manifest.files[1].chunks) packed += chunk.packed;

  const CommandRun run =
      run_cli("plan --repair --game " + game.string() + " --url " + server.url());
  EXPECT_EQ(run.status, 0) << run.output;
  const std::string expected =
      "{\"rebuild\":[\"data/a.pak\"],\"obsolete\":[],\"download_total\":" + std::to_string(packed) +
      ",\"make_executable\":[\"bin/game\"],\"disk_needed\":";
  const std::size_t at = run.output.find(expected);
  ASSERT_NE(at, std::string::npos) << run.output;
  // The damaged file is staged whole beside itself, and the new record beside the old one.
  const std::uint64_t disk_needed = std::stoull(run.output.substr(at + expected.size()));
  EXPECT_GE(disk_needed, 9000u + wrenpatch::serialize_manifest(manifest).size());
  EXPECT_LE(disk_needed, 9000u + 2 * wrenpatch::serialize_manifest(manifest).size() + 65536);
#endif
}

// The progress bar's rate: a phase whose first report already counts a large file (hashed before
// the report came) must not show that file as transferred in no time. A rate is only shown once a
// phase has run for a while, and never more than any disk or network here could do.
TEST(CliUpdate, TheBarShowsNoRateFromTheFirstMomentsOfAPhase) {
  TestServer server;
  TempDir dir;
  const fs::path game = dir / "game";
  const std::vector<ReleaseFile> files = {{"data/a.pak", random_bytes(8 << 20, 4)},
                                          {"data/b.pak", random_bytes(8 << 20, 5)}};
  serve_manifest(server, make_release("1.0", files, 1 << 20, &server));
  ASSERT_TRUE(wrenpatch::update(Patcher(game, server.url()), WRENPATCH_PLATFORM_NAME, false, {}));

  const CommandRun run =
      run_cli("update --repair --progress bar --game " + game.string() + " --url " + server.url());
  ASSERT_EQ(run.status, 0) << run.output;
  std::size_t rates = 0;
  for (std::size_t at = run.output.find("/s"); at != std::string::npos;
       at = run.output.find("/s", at + 2)) {
    const std::size_t start = run.output.rfind("  ", at) + 2;
    const std::string rate = run.output.substr(start, at - start);
    ++rates;
    if (rate == "--") continue;
    std::istringstream in(rate);
    double value = 0;
    std::string unit;
    in >> value >> unit;
    const std::set<std::string> plausible = {"B", "KiB", "MiB"};
    EXPECT_TRUE(plausible.contains(unit) || (unit == "GiB" && value < 20)) << run.output;
  }
  EXPECT_GT(rates, 0u) << run.output;
}

// Repeated --url gives mirrors in order of preference: the first has only the manifest, so every
// chunk comes from the second, and the plain-http warning names each address that deserves it.
TEST(CliUpdate, RepeatedUrlsAreMirrorsInOrder) {
  TestServer first;
  TestServer second;
  TempDir dir;
  const std::vector<ReleaseFile> files = {{"data/a.pak", random_bytes(300000, 8)}};
  const Manifest manifest = make_release("1.0", files, 65536, &second);
  serve_manifest(first, manifest);
  const CommandRun run = run_cli("update --game " + (dir / "game").string() + " --url " +
                                 first.url() + " --url=" + second.url() +
                                 " --url http://nonexistent.invalid");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(read_file(dir / "game" / "data/a.pak"), files[0].content);
  EXPECT_EQ(second.count("/" + std::string(WRENPATCH_PLATFORM_NAME) + "/latest.json"), 0);
  EXPECT_EQ(second.count(chunk_path(manifest.files[0].chunks[0].hash)), 1);
  EXPECT_NE(run.output.find("warning: http://nonexistent.invalid is plain http"), std::string::npos)
      << run.output;
}

// --limit-rate: the whole update keeps to the rate (it cannot end sooner than its chunks take at
// it, however busy the machine), and a rate the option cannot read is a usage error before any
// request.
TEST(CliUpdate, LimitRateHoldsTheDownloadToIt) {
  TestServer server;
  TempDir dir;
  const std::vector<ReleaseFile> files = {{"data/a.pak", random_bytes(500000, 9)}};
  const Manifest manifest = make_release("1.0", files, 65536, &server);
  serve_manifest(server, manifest);
  const std::string update = "update --game " + (dir / "game").string() + " --url " + server.url();
  for (const std::string bad : {"fast", "1.5X", "-1", "1e6", "2048G"}) {
    SCOPED_TRACE(bad);
    const CommandRun run = run_cli(update + " --limit-rate " + bad);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("--limit-rate must be bytes per second"), std::string::npos)
        << run.output;
  }
  EXPECT_EQ(server.total_requests(), 0);
  const auto start = std::chrono::steady_clock::now();
  const CommandRun run = run_cli(update + " --limit-rate 0.25M");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(read_file(dir / "game" / "data/a.pak"), files[0].content);
  // 500000 bytes (less what zstd saves on random ones: nothing) at 256 KiB/s, less the burst.
  EXPECT_GE(took.count(), 500000.0 / (256 * 1024) - 0.1);
}

// --progress json: the engine reports from several threads, so counts arrive out of order; the
// lines never go backwards (nor repeat) within a phase, and each phase ends at its total.
TEST(CliUpdate, JsonProgressLinesOnlyGrowAndEndAtTheTotal) {
  TestServer server;
  TempDir dir;
  const std::vector<ReleaseFile> files = {{"data/a.pak", random_bytes(6 << 20, 6)},
                                          {"data/b.pak", random_bytes(3 << 20, 7)}};
  serve_manifest(server, make_release("1.0", files, 1 << 20, &server));

  const CommandRun run = run_cli("update --progress json --game " + (dir / "game").string() +
                                 " --url " + server.url());
  ASSERT_EQ(run.status, 0) << run.output;
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> phases;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("{\"phase\":")) continue;
    const auto field = [&](const std::string& key) {
      const std::size_t at = line.find("\"" + key + "\":") + key.size() + 3;
      return std::stoull(line.substr(at));
    };
    const std::size_t name_end = line.find('"', 10);
    phases[line.substr(10, name_end - 10)].emplace_back(field("done"), field("total"));
  }
  ASSERT_TRUE(phases.contains("downloading")) << run.output;
  for (const auto& [name, reports] : phases) {
    SCOPED_TRACE(name);
    for (std::size_t i = 1; i < reports.size(); ++i) {
      EXPECT_GT(reports[i].first, reports[i - 1].first) << run.output;
    }
    EXPECT_EQ(reports.back().first, reports.back().second) << run.output;
  }
}

}  // namespace
}  // namespace wrenpatch::testing
