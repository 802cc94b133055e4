// A small JSON value, parser and writer for the relay between the stand-in loader and the test
// harness. Strings are UTF-8. Numbers are doubles (the relay's ids stay far below 2^53).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

class Json {
public:
  enum class Kind { null, boolean, number, string, array, object };

  Json() = default;

  // Parses one JSON text; nullopt when it is not valid JSON (trailing garbage included).
  static std::optional<Json> parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_string() const { return kind_ == Kind::string; }

  // Typed reads with a fallback for a missing member or another kind.
  bool boolean(bool fallback = false) const { return kind_ == Kind::boolean ? bool_ : fallback; }
  double number(double fallback = 0) const { return kind_ == Kind::number ? number_ : fallback; }
  const std::string& string() const { return string_; }
  const std::vector<Json>& items() const { return items_; }
  const std::map<std::string, Json, std::less<>>& members() const { return members_; }

  // The member `key` of an object, or a null value.
  const Json& operator[](std::string_view key) const;

  std::uint64_t id(std::string_view key) const {
    return static_cast<std::uint64_t>((*this)[key].number(0));
  }
  const std::string& str(std::string_view key) const { return (*this)[key].string(); }

private:
  friend class Parser;
  Kind kind_ = Kind::null;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<Json> items_;
  std::map<std::string, Json, std::less<>> members_;
};

// Appends `text` as a quoted JSON string.
void quote(std::string& out, std::string_view text);

// Builds one JSON object member by member: Writer().str("t", "hello").num("id", 1).text()
class Writer {
public:
  Writer& str(std::string_view key, std::string_view value);
  Writer& str_or_null(std::string_view key, const std::optional<std::string>& value);
  Writer& num(std::string_view key, double value);
  Writer& boolean(std::string_view key, bool value);
  // `json` must already be valid JSON text.
  Writer& raw(std::string_view key, std::string_view json);
  std::string text() const { return out_ + "}"; }

private:
  void key(std::string_view k);
  std::string out_ = "{";
};

std::string base64(std::string_view bytes);

}  // namespace standin
