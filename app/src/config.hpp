// The launcher's settings: compiled in, one read-only record built once at start-up. Nothing here
// is read from a file, the command line or the environment (a test build of the launcher excepted,
// see config.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell.hpp"
#include "wrenpatch/error.hpp"
#include "wrenpatch/release_signature.hpp"

namespace launcher {

// The launcher's own update: where to ask for a newer launcher and how to trust it.
struct UpdaterSettings {
  // One https URL ending in "/launcher/latest.json".
  std::string endpoint;
  // The minisign public-key file (comment line and key line) in Base64.
  std::string pubkey;
  // How the Windows installer runs: "passive" (a progress window, no questions).
  std::string windows_install_mode = "passive";
  // Plain http to 127.0.0.1 for the endpoint and the download (test builds only); never an
  // invalid certificate or host name.
  bool allow_insecure_transport = false;
  // One more trusted CA certificate file (PEM) for the endpoint and the download, or "" (test
  // builds only: a staging update server with a CA of its own). On Linux it is trusted beside the
  // system's store; with Windows' TLS it takes that store's place.
  std::string extra_ca_file;
};

struct Config {
  // Identity.
  std::string product_name;
  std::string version;     // the running launcher's version, compared by the self-update
  std::string identifier;  // reverse-domain; names the local data folder

  // The content server of the game's releases (no trailing slash needed; see content_url_allowed),
  // or several mirrors of one store separated by spaces, in order of preference (see
  // `content_urls`), and the platform whose releases this build installs.
  std::string content_url;
  std::string platform;
  // The game release key (a minisign public-key file in Base64); when set, only releases signed
  // with it are installed. Empty: releases are not verified.
  std::string content_pubkey;
  // With that key, the game and the channel whose releases are installed (WREN_CONTENT_PRODUCT,
  // WREN_CONTENT_CHANNEL): a release signed for others, or for none, is refused.
  std::string content_product{wrenpatch::kDefaultProduct};
  std::string content_channel{wrenpatch::kDefaultChannel};
  // The game folder's name inside the local data folder.
  std::string game_folder_name;
  // Every move of the game copies it file by file, as between two disks, even where one rename
  // would do (test builds only: WREN_TEST_MOVE_BY_COPY, for tests of that way on one disk).
  bool move_file_by_file = false;

  UpdaterSettings updater;

  // The window, the page's files and their policy, as the shell takes them.
  shell::Context shell;
};

// The record, built on first use (thread-safe) and never changed afterwards.
const Config& config();

// Whether the launcher may fetch the game from `url`: https, or plain http to 127.0.0.1 or
// localhost (local tests and the demo). Play runs the program that this server's release names,
// so nothing else is accepted.
bool content_url_allowed(std::string_view url);

// The addresses of the content-server setting, in order: the words between spaces (and tabs).
std::vector<std::string> content_urls(std::string_view setting);

// Checks the record before the window opens (the content server's address and key, the window and
// the page's files). The error says what is wrong.
wrenpatch::Status validate(const Config& config);

}  // namespace launcher
