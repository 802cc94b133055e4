#include "settings.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>

#include "launcher_updater/updater.hpp"

namespace launcher {
namespace {

// A settings file larger than this is not one the launcher wrote.
constexpr std::uintmax_t kSettingsLimit = 64 * 1024;

std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}

shell::Json read_unlocked(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kSettingsLimit) return shell::Json::object();
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return shell::Json::object();
  shell::Json settings = shell::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (settings.is_discarded() || !settings.is_object()) return shell::Json::object();
  return settings;
}

}  // namespace

shell::Json read_settings(const std::filesystem::path& data_dir) {
  const std::lock_guard lock(settings_mutex());
  return read_unlocked(data_dir / kSettingsFile);
}

wrenpatch::Status change_settings(const std::filesystem::path& data_dir,
                                  const std::function<void(shell::Json&)>& change) {
  const std::lock_guard lock(settings_mutex());
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return wrenpatch::fail("creating " + data_dir.string() + ": " + ec.message());
  const std::filesystem::path file = data_dir / kSettingsFile;
  shell::Json settings = read_unlocked(file);
  change(settings);
  return updater::replace_file(file, settings.dump() + "\n");
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace launcher
