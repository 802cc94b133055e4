#include "test_util.hpp"

#include <blake3.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <cstring>
#include <stdexcept>

namespace wrenpatch::testing {

TempDir::TempDir() : path_(make_temp_dir()) {}

// Sets a name in upper case and looks it up in lower case; finding it proves that the system folds
// case.
bool env_names_ignore_case() {
  static const bool ignore = [] {
    set_env("WRENPATCH_TEST_CASE_PROBE", "1");
    const bool found = std::getenv("wrenpatch_test_case_probe") != nullptr;
    unset_env("WRENPATCH_TEST_CASE_PROBE");
    return found;
  }();
  return ignore;
}

bool same_variable_twice(const std::vector<std::string>& names) {
  if (!env_names_ignore_case()) return false;
  std::vector<std::string> folded;
  for (std::string name : names) {
    // std::tolower is undefined for negative values, which a plain char above 0x7f may be, hence
    // the cast to unsigned char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::find(folded.begin(), folded.end(), name) != folded.end()) return true;
    folded.push_back(std::move(name));
  }
  return false;
}

CommandRun run_command(const std::string& command) {
  const TempDir dir;
  const fs::path out = dir / "out";
  CommandRun run;
  // The order matters: standard output goes to the file first, then 2>&1 sends standard error to
  // the same place.
  run.status = system_exit_status(std::system((command + " >" + out.string() + " 2>&1").c_str()));
  run.output = read_file(out);
  return run;
}

bool can_make_symlinks() {
  static const bool can = [] {
    const TempDir dir;
    std::error_code ec;
    // The link's target need not exist, since only the right to create the link is tested.
    fs::create_symlink("target", dir / "link", ec);
    return !ec;
  }();
  return can;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so they can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Runs before increment(ec) descends into a folder, so an unreadable one is opened up in time.
    // increment also resets ec, so one failed change does not end the walk.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  // An empty file sets failbit on ss here, but str() still returns "".
  ss << in.rdbuf();
  return ss.str();
}

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : out) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xf];
  }
  return hex;
}

std::string zstd_compress(std::string_view bytes, int level) {
  // ZSTD_compressBound is the worst case for this size, so one call suffices and resize then cuts
  // the unused tail.
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  std::size_t i = 0;
  // Whole 8-byte words come first; the tail takes one draw per byte. Size 11 uses one word and
  // three more draws.
  for (; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < size; ++i) out[i] = static_cast<char>(rng());
  return out;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start) : now_(start) {}

std::chrono::system_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::sleep_for(std::chrono::milliseconds duration) const {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(duration);
  now_ += duration;
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::chrono::steady_clock::time_point FakeClock::steady_now() const {
  std::lock_guard lock(mutex_);
  if (!looked_since_advance_) {
    looked_since_advance_ = true;
    looked_.notify_all();
  }
  return steady_;
}

void FakeClock::advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  now_ += duration;
  steady_ += duration;
  looked_since_advance_ = false;
}

bool FakeClock::wait_for_look(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return looked_.wait_for(lock, limit, [&] { return looked_since_advance_; });
}

namespace {
constexpr const char* kProxyVariables[] = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                           "https_proxy", "HTTP_PROXY", "http_proxy",
                                           "NO_PROXY",    "no_proxy"};
}  // namespace

ProxyEnv::ProxyEnv() {
  for (const char* name : kProxyVariables) {
    // Copied before unset_env can invalidate the pointer. Where names ignore case, the second
    // spelling finds nothing, so a value is saved once.
    if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    unset_env(name);
  }
}

ProxyEnv::~ProxyEnv() {
  // Clears what a test set meanwhile, so variables that were absent before end up absent again.
  for (const char* name : kProxyVariables) unset_env(name);
  for (const auto& [name, value] : saved_) set_env(name.c_str(), value);
}

}  // namespace wrenpatch::testing
