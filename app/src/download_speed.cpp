#include "download_speed.hpp"

#include <string>

#include "settings.hpp"

namespace launcher {
namespace {

// A limit as JSON: a whole number from 0 to the largest rate.
bool is_rate(const shell::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= wrenpatch::kMaxRate;
  if (!value.is_number_integer()) return false;
  const auto signed_value = value.get<std::int64_t>();
  return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) <= wrenpatch::kMaxRate;
}

}  // namespace

const std::shared_ptr<wrenpatch::RateLimit>& download_limit() {
  static const auto limit = std::make_shared<wrenpatch::RateLimit>();
  return limit;
}

std::uint64_t saved_download_speed(const std::filesystem::path& data_dir) {
  const shell::Json settings = read_settings(data_dir);
  const auto it = settings.find(kDownloadSpeedKey);
  if (it == settings.end() || !is_rate(*it)) return 0;
  return it->get<std::uint64_t>();
}

wrenpatch::Status save_download_speed(const std::filesystem::path& data_dir,
                                      std::uint64_t bytes_per_second) {
  return change_settings(data_dir, [&](shell::Json& settings) {
    settings[std::string(kDownloadSpeedKey)] = bytes_per_second;
  });
}

const std::shared_ptr<wrenpatch::RateLimit>& load_download_limit(const shell::App& app) {
  const auto& limit = download_limit();
  const auto data = app.local_data_dir();
  const std::uint64_t saved = data ? saved_download_speed(*data) : 0;
  // Setting it starts the limit's count afresh: only a real change does.
  if (limit->bytes_per_second() != saved) limit->set(saved);
  return limit;
}

shell::CommandResult download_speed(const Config&, const shell::Json& args, shell::App& app) {
  const auto data = app.local_data_dir();
  const auto it = args.find("bytes_per_second");
  if (it == args.end()) {
    const std::uint64_t saved = data ? saved_download_speed(*data) : 0;
    return shell::Json{{"bytes_per_second", saved}};
  }
  if (!is_rate(*it)) {
    return std::unexpected(
        "invalid arguments for download_speed: bytes_per_second must be a whole number from 0 to " +
        std::to_string(wrenpatch::kMaxRate));
  }
  const auto rate = it->get<std::uint64_t>();
  download_limit()->set(rate);
  if (!data) return std::unexpected("the download speed can't be kept: " + data.error().to_string());
  if (auto saved = save_download_speed(*data, rate); !saved) {
    return std::unexpected("the download speed can't be kept: " + saved.error().to_string());
  }
  return shell::Json{{"bytes_per_second", rate}};
}

}  // namespace launcher
