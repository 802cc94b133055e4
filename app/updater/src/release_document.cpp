// The launcher release document: strict reading with nlohmann-json, whose DOM silently keeps the
// last of two equal keys; a parser callback watches the keys of the objects we read to refuse
// duplicates first.
#include "launcher_updater/release_document.hpp"

#include <curl/curl.h>

#include <array>
#include <nlohmann/json.hpp>
#include <set>

namespace launcher::updater {
namespace {

using json = nlohmann::json;
using wrenpatch::fail;

// Turns the release JSON into a checked ReleaseDocument and picks the download for one target.
// parse_strict builds the DOM while its callback follows the open containers on a stack, to limit
// nesting and catch repeated keys; parse_release_document then checks the fields, and
// select_platform chooses an entry. Errors come back as Result values, and the exceptions handled
// in parse_strict don't leave it.
constexpr int kMaxDepth = 64;

// Thrown from the parser callback to abandon the parse. It is not a json::exception, so it gets
// its own catch and message.
struct TooDeep {};

// One open object or array while parsing.
struct Frame {
  std::string name;  // the key under which the parent object holds it ("" otherwise)
  bool is_array = false;
  // Holds just the keys checked for repeats, so unknown keys may occur twice without an error.
  std::set<std::string, std::less<>> keys;
};

bool known_top_level(std::string_view key) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "version", "name", "notes", "pub_date", "platforms", "url", "signature"};
  return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

// Parses `body` and reports the first repeated key among those the document gives meaning to.
Result<json> parse_strict(std::string_view body) {
  // The JSON lexer takes a NUL byte as the end of input, so text after it would be ignored instead
  // of refused.
  if (body.find('\0') != std::string_view::npos) return fail("the document contains a NUL byte");
  std::vector<Frame> stack;
  std::string pending_key;  // the key whose value comes next
  std::optional<std::string> duplicate;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        // The stack doesn't yet include the container being opened: 64 levels are accepted and the
        // 65th throws.
        if (stack.size() >= kMaxDepth) throw TooDeep{};
        // Array elements get an empty name. Otherwise an object inside an array would inherit the
        // last key read and could pass for a platforms map.
        bool in_object = !stack.empty() && !stack.back().is_array;
        stack.push_back({in_object ? pending_key : std::string(),
                         event == json::parse_event_t::array_start,
                         {}});
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        stack.pop_back();
        break;
      case json::parse_event_t::key: {
        // Recorded before the early exit below, because later frames take their names from it even
        // when no more duplicates are sought.
        pending_key = parsed.get<std::string>();
        const std::string& key = pending_key;
        Frame& frame = stack.back();
        bool root_object = !stack.front().is_array;
        // The first duplicate is the one reported. A document whose root is an array is refused
        // later by parse_release_document, so its keys need no check.
        if (duplicate || !root_object) break;
        if (stack.size() == 1 && known_top_level(key)) {
          // `name` and `version` are one key.
          std::string slot = key == "name" ? "version" : key;
          if (!frame.keys.insert(slot).second) duplicate = "duplicate field `" + slot + "`";
        } else if (stack.size() == 2 && frame.name == "platforms") {
          // Two entries for one platform would make the choice of installer ambiguous.
          if (!frame.keys.insert(key).second) duplicate = "duplicate platform `" + key + "`";
        } else if (stack.size() == 3 && stack[1].name == "platforms" && !stack[1].is_array &&
                   (key == "url" || key == "signature")) {
          // At depth 3 the frame's name is the platform key. For
          // {"platforms":{"p":{"url":"a","url":"b"}}} the second insert fails and the message
          // names platform `p` and field `url`.
          if (!frame.keys.insert(key).second) {
            duplicate = "platform `" + frame.name + "`: duplicate field `" + key + "`";
          }
        }
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    // Returning false would make the parser drop the element from the DOM.
    return true;
  };
  json doc;
  try {
    doc = json::parse(body.begin(), body.end(), callback);
  } catch (const json::exception& e) {
    return fail(std::string("not valid JSON: ") + e.what());
  } catch (const TooDeep&) {
    return fail("not valid JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  // Looked at after the parse succeeds, so a syntax error takes priority over a duplicate.
  if (duplicate) return fail(*duplicate);
  return doc;
}

// A missing key and an explicit null both give an empty optional; another non-string type is an
// error.
Result<std::optional<std::string>> optional_string(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return fail(std::string("`") + key + "` is not a string");
  return it->get<std::string>();
}

// Stricter than optional_string: the key must exist, and null is refused as not a string.
Result<std::string> entry_string(const json& entry, const std::string& platform, const char* key) {
  auto it = entry.find(key);
  std::string where = "platform `" + platform + "`";
  if (it == entry.end()) return fail(where + " has no `" + key + "`");
  if (!it->is_string()) return fail(where + ": `" + key + "` is not a string");
  return it->get<std::string>();
}

// Returns false when the text is too short, so is_rfc3339 can call it before the length is known.
bool digits(std::string_view s, std::size_t pos, std::size_t count) {
  if (pos + count > s.size()) return false;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Requires that digits has accepted the same range, since characters are converted without a
// check.
int number_at(std::string_view s, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) value = value * 10 + (s[i] - '0');
  return value;
}

}  // namespace

// Checks calendar and clock ranges as well as the layout. The minimum of 20 characters is a
// date-time ending in Z, and it makes the fixed positions up to 19 readable.
bool is_rfc3339(std::string_view s) {
  // full-date "T" partial-time time-offset, e.g. 2024-05-01T12:00:00.5+02:00 ("T" and "Z" in
  // either case)
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2)) {
    return false;
  }
  int year = number_at(s, 0, 4);
  int month = number_at(s, 5, 2);
  int day = number_at(s, 8, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February gains a day in leap years: 2024 gives 28 + 1 = 29, while 1900 stays at 28 because it
  // divides by 100 but not by 400.
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days) return false;
  if (s[10] != 'T' && s[10] != 't') return false;
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2))
    return false;
  // Second 60 is a leap second.
  if (number_at(s, 11, 2) > 23 || number_at(s, 14, 2) > 59 || number_at(s, 17, 2) > 60)
    return false;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // A dot needs at least one digit after it.
    if (pos == start) return false;
  }
  // A fraction may run to the end of the text, so this must come before s[pos] is read; a
  // date-time without an offset is refused.
  if (pos == s.size()) return false;
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) return true;
  if (s[pos] != '+' && s[pos] != '-') return false;
  // A numeric offset takes exactly six characters and must end the text. In
  // 2024-05-01T12:00:00.5+02:00 the sign is at 21 and the length is 27 = 21 + 6.
  if (s.size() != pos + 6 || !digits(s, pos + 1, 2) || s[pos + 3] != ':' || !digits(s, pos + 4, 2))
    return false;
  return number_at(s, pos + 1, 2) <= 23 && number_at(s, pos + 4, 2) <= 59;
}

// Leaves the parsing to libcurl. The flag admits schemes libcurl can't transfer, but a scheme must
// be present, so a bare host name fails. A failed handle allocation also counts as not a URL.
bool is_url(std::string_view text) {
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  std::string copy(text);
  bool ok = curl_url_set(url, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  curl_url_cleanup(url);
  return ok;
}

Result<ReleaseDocument> parse_release_document(std::string_view body) {
  auto parsed = parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error());
  const json& doc = *parsed;
  if (!doc.is_object()) return fail("the document is not a JSON object");

  ReleaseDocument out;
  auto version_it = doc.find("version");
  // `name` is used only when `version` is absent; a null `version` is an error and doesn't fall
  // back.
  if (version_it == doc.end()) version_it = doc.find("name");
  if (version_it == doc.end()) return fail("missing field `version`");
  if (!version_it->is_string()) return fail("`version` is not a string");
  const auto& announced = version_it->get_ref<const std::string&>();
  out.version_text = std::string(strip_v(announced));
  auto version = parse_semver(out.version_text);
  if (!version) return fail("invalid version \"" + announced + "\"");
  out.version = std::move(*version);

  auto notes = optional_string(doc, "notes");
  if (!notes) return std::unexpected(notes.error());
  out.notes = std::move(*notes);

  auto pub_date = optional_string(doc, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  if (*pub_date && !is_rfc3339(**pub_date)) {
    return fail("`pub_date` is not an RFC 3339 date-time: \"" + **pub_date + "\"");
  }
  out.pub_date = std::move(*pub_date);

  // With a `platforms` map the top-level pair is not used, so it is not read either: a stale or
  // placeholder `url` there does not make the document fail.
  const auto platforms_it = doc.find("platforms");
  // A null `platforms` counts as absent, so the top-level pair is read.
  const bool has_platforms = platforms_it != doc.end() && !platforms_it->is_null();
  if (!has_platforms) {
    // A missing `url` or `signature` is no error yet. select_platform reports it, and
    // check_for_update calls that only for a newer version, so a release that isn't newer needs no
    // download.
    auto url = optional_string(doc, "url");
    if (!url) return std::unexpected(url.error());
    if (*url && !is_url(**url)) return fail("`url` is not a valid URL: \"" + **url + "\"");
    out.url = std::move(*url);
    auto signature = optional_string(doc, "signature");
    if (!signature) return std::unexpected(signature.error());
    out.signature = std::move(*signature);
  }

  if (has_platforms) {
    const auto& it = platforms_it;
    if (!it->is_object()) return fail("`platforms` is not an object");
    std::map<std::string, PlatformEntry> platforms;
    // Entries for other platforms are checked too, so one bad entry fails the whole document.
    for (const auto& [key, value] : it->items()) {
      if (!value.is_object()) return fail("platform `" + key + "` is not an object");
      auto entry_url = entry_string(value, key, "url");
      if (!entry_url) return std::unexpected(entry_url.error());
      if (!is_url(*entry_url)) {
        return fail("platform `" + key + "`: `url` is not a valid URL: \"" + *entry_url + "\"");
      }
      auto entry_signature = entry_string(value, key, "signature");
      if (!entry_signature) return std::unexpected(entry_signature.error());
      platforms.emplace(key, PlatformEntry{std::move(*entry_url), std::move(*entry_signature)});
    }
    out.platforms = std::move(platforms);
  }
  return out;
}

// The more specific key comes first, and select_platform takes the first match:
// windows-x86_64-nsis is tried before windows-x86_64. Its error message relies on there being two
// keys.
std::vector<std::string> platform_keys(const Target& target) {
  return {target.os + "-" + target.arch + "-" + target.bundle, target.os + "-" + target.arch};
}

// A platforms map, even an empty one, decides alone: without a matching key the call fails and
// doesn't turn to the top-level pair.
Result<PlatformEntry> select_platform(const ReleaseDocument& doc, const Target& target) {
  if (doc.platforms) {
    auto keys = platform_keys(target);
    for (const auto& key : keys) {
      if (auto it = doc.platforms->find(key); it != doc.platforms->end()) return it->second;
    }
    return fail("the release offers no download for platform `" + keys[0] + "` or `" + keys[1] +
                "`");
  }
  if (!doc.url) return fail("the release document has no `url`");
  if (!doc.signature) return fail("the release document has no `signature`");
  return PlatformEntry{*doc.url, *doc.signature};
}

}  // namespace launcher::updater
