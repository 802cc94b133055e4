// The kept copy of the manifest last fetched. `.wren/fetched.meta` is a few lines of text:
//
//   wren-fetched 1
//   url <manifest address>
//   etag <ETag or nothing>
//   last-modified <Last-Modified or nothing>
//   digest <blake3 hex of fetched.json>
//   signature
//   <the signature file, verbatim, to the end; nothing without a key>
#include "fetched_manifest.hpp"

#include <algorithm>
#include <utility>

#include "digest.hpp"
#include "platform/file.hpp"
#include "store_limits.hpp"
#include "wrenpatch/game_layout.hpp"
#include "wrenpatch/manifest.hpp"

namespace wrenpatch::detail {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "wren-fetched 1";
// The description is a few short lines and a signature file; anything longer is not one.
constexpr std::size_t kMetaLimit = 64 * 1024;

bool has_control(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// The next line of `text` (without its '\n'), or nothing at the end.
std::optional<std::string_view> next_line(std::string_view& text) {
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

// The value of the line `<name> <value>`, or nothing when the line is another.
std::optional<std::string> field(std::string_view& text, std::string_view name) {
  const auto line = next_line(text);
  if (!line || !line->starts_with(name) || line->size() <= name.size() ||
      (*line)[name.size()] != ' ') {
    return std::nullopt;
  }
  const std::string_view value = line->substr(name.size() + 1);
  if (has_control(value)) return std::nullopt;
  return std::string(value);
}

std::optional<KeptManifest> parse_meta(std::string_view text) {
  if (next_line(text) != kMagic) return std::nullopt;
  KeptManifest kept;
  auto url = field(text, "url");
  auto etag = field(text, "etag");
  auto last_modified = field(text, "last-modified");
  auto digest = field(text, "digest");
  if (!url || !etag || !last_modified || !digest || next_line(text) != "signature") {
    return std::nullopt;
  }
  kept.url = std::move(*url);
  kept.validators = {std::move(*etag), std::move(*last_modified)};
  kept.digest = std::move(*digest);
  kept.signature = std::string(text);
  return kept;
}

std::string meta_text(const KeptManifest& kept) {
  std::string text(kMagic);
  text += "\nurl " + kept.url + "\netag " + kept.validators.etag + "\nlast-modified " +
          kept.validators.last_modified + "\ndigest " + kept.digest + "\nsignature\n";
  text += kept.signature;
  return text;
}

bool write(const fs::path& target, std::string_view bytes) {
  return platform::replace_durably(draft_path(target), target, bytes.data(), bytes.size())
      .has_value();
}

}  // namespace

std::optional<KeptManifest> read_kept_manifest(const fs::path& game_dir,
                                               std::span<const std::string> urls) {
  auto meta = platform::read_small_file(fetched_meta_path(game_dir), kMetaLimit);
  if (!meta) return std::nullopt;
  auto kept = parse_meta(*meta);
  if (!kept || std::ranges::find(urls, kept->url) == urls.end()) return std::nullopt;
  const fs::path path = fetched_manifest_path(game_dir);
  if (platform::kind_of(path) != platform::Kind::file) return std::nullopt;
  const auto size = platform::file_size(path);
  if (!size || *size > store_limits::kMaxManifestBytes) return std::nullopt;
  auto body = platform::read_file(path, kParsePadding);
  if (!body || blake3_hex(*body) != kept->digest) return std::nullopt;
  kept->body = std::move(*body);
  return kept;
}

bool keep_manifest(const fs::path& game_dir, const KeptManifest& kept, std::string_view body) {
  // Texts with line breaks would not read back as they were written.
  if (has_control(kept.url) || has_control(kept.validators.etag) ||
      has_control(kept.validators.last_modified)) {
    return false;
  }
  // Only into an engine folder that an update made: a fetch never creates the game folder (an
  // update that cannot fit leaves none behind), nor writes through a link where it belongs.
  const fs::path folder = engine_dir(game_dir);
  if (platform::kind_of(folder) != platform::Kind::folder) return false;
  // The description goes last, so that it never names bytes that are not there; a description
  // left from before that no longer fits them is noticed by the digest.
  if (!write(fetched_manifest_path(game_dir), body)) return false;
  if (!write(fetched_meta_path(game_dir), meta_text(kept))) return false;
  (void)platform::sync_dir(folder);
  return true;
}

}  // namespace wrenpatch::detail
