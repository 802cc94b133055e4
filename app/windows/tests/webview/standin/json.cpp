/*
 * Turns JSON text into Json values and builds JSON text for outgoing messages. Json::parse makes a
 * Parser over the text, and the Parser fills the private fields of Json directly, as its friend.
 * Reading is recursive descent with one shared cursor: value looks at the next character and hands
 * over to literal, string, number or its own array and object loops. Going the other way, Writer
 * appends members to a growing string and escapes keys and string values through quote. base64
 * stands apart and makes arbitrary bytes fit into a JSON string.
 */
#include "json.hpp"

#include <charconv>
#include <cstdio>

namespace standin {

// Holds only a view of the text, so the text must outlive the parser. After a false return the
// cursor and the output are left half done; document passes the failure up and parse drops the
// value.
class Parser {
public:
  explicit Parser(std::string_view text) : s_(text) {}

  bool document(Json& out) {
    if (!value(out, 0)) return false;
    space();
    return i_ == s_.size();
  }

private:
  // The outermost value has depth 0, so 65 nested empty arrays parse and a value inside the
  // innermost one, at depth 65, is refused. The limit bounds the recursion and so the stack use.
  static constexpr int max_depth = 64;

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  // Near the end substr gives a shorter piece, which then compares unequal. Nothing checks what
  // follows the word: for "nullx" this succeeds and the caller fails on the x.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Expects a fresh Json, since array items and members are added to what is already there.
  bool value(Json& out, int depth) {
    if (depth > max_depth) return false;
    space();
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case 'n': out.kind_ = Json::Kind::null; return literal("null");
      case 't': out.kind_ = Json::Kind::boolean; out.bool_ = true; return literal("true");
      case 'f': out.kind_ = Json::Kind::boolean; out.bool_ = false; return literal("false");
      case '"': out.kind_ = Json::Kind::string; return string(out.string_);
      case '[': {
        out.kind_ = Json::Kind::array;
        ++i_;
        space();
        // The empty array is handled before the loop so that "[1,]" fails: after a comma a value
        // is required, and ']' is not the start of one.
        if (i_ < s_.size() && s_[i_] == ']') { ++i_; return true; }
        for (;;) {
          Json item;
          if (!value(item, depth + 1)) return false;
          out.items_.push_back(std::move(item));
          space();
          if (i_ >= s_.size()) return false;
          if (s_[i_] == ']') { ++i_; return true; }
          if (s_[i_++] != ',') return false;
        }
      }
      case '{': {
        out.kind_ = Json::Kind::object;
        ++i_;
        space();
        if (i_ < s_.size() && s_[i_] == '}') { ++i_; return true; }
        for (;;) {
          space();
          std::string key;
          // string skips one character as the opening quote without looking at it, so the quote is
          // checked here first.
          if (i_ >= s_.size() || s_[i_] != '"' || !string(key)) return false;
          space();
          if (i_ >= s_.size() || s_[i_++] != ':') return false;
          Json item;
          if (!value(item, depth + 1)) return false;
          // With a repeated key the last value wins: {"a":1,"a":2} gives 2.
          out.members_.insert_or_assign(std::move(key), std::move(item));
          space();
          if (i_ >= s_.size()) return false;
          if (s_[i_] == '}') { ++i_; return true; }
          if (s_[i_++] != ',') return false;
        }
      }
      // Any other first character ends up here, and number refuses what is neither '-' nor a
      // digit.
      default: return number(out);
    }
  }

  bool number(Json& out) {
    // JSON's grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    std::size_t start = i_;
    auto digits = [&] {
      std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    // A leading zero stands alone: for "01" the number ends after the 0, and the caller fails on
    // the 1.
    if (i_ < s_.size() && s_[i_] == '0') ++i_;
    else if (!digits()) return false;
    if (i_ < s_.size() && s_[i_] == '.') { ++i_; if (!digits()) return false; }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    out.kind_ = Json::Kind::number;
    // The grammar was checked above because from_chars also takes forms JSON does not have, such
    // as "inf". A number out of double's range, such as 1e999, makes the parse fail.
    auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + i_, out.number_);
    return ec == std::errc{} && end == s_.data() + i_;
  }

  // Reads four hex digits of either case, so "00e9" gives 0xE9. The cursor may have moved when it
  // fails.
  bool hex4(unsigned& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // Each range of code points takes one byte more than the one before. U+20AC falls in the third
  // and becomes E2 82 AC.
  static void utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  bool string(std::string& out) {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') { out += c; continue; }
      if (i_ >= s_.size()) return false;
      switch (s_[i_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          // A high surrogate followed by a low one is one code point; a lone surrogate is kept
          // as the replacement character.
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            std::size_t back = i_;
            i_ += 2;
            unsigned low;
            if (hex4(low) && low >= 0xDC00 && low < 0xE000) {
              // For example D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              i_ = back;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::optional<Json> Json::parse(std::string_view text) {
  Json out;
  if (!Parser(text).document(out)) return std::nullopt;
  return out;
}

// A missing key and a value that is no object both give the same shared null value, so reads can
// be chained without checks in between.
const Json& Json::operator[](std::string_view key) const {
  static const Json none;
  if (kind_ != Kind::object) return none;
  auto it = members_.find(key);
  return it == members_.end() ? none : it->second;
}

void quote(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they would
        // be escaped as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void Writer::key(std::string_view k) {
  // The text starts as "{", so a length of 1 means that no member has been written and no comma is
  // due.
  if (out_.size() > 1) out_ += ',';
  quote(out_, k);
  out_ += ':';
}

Writer& Writer::str(std::string_view k, std::string_view value) {
  key(k);
  quote(out_, value);
  return *this;
}

Writer& Writer::str_or_null(std::string_view k, const std::optional<std::string>& value) {
  if (value) return str(k, *value);
  return raw(k, "null");
}

Writer& Writer::num(std::string_view k, double value) {
  key(k);
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, ec == std::errc{} ? end : buf);
  return *this;
}

Writer& Writer::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::raw(std::string_view k, std::string_view json) {
  key(k);
  out_ += json;
  return *this;
}

std::string base64(std::string_view bytes) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Three bytes are 24 bits, written as four digits of 6 bits: "Man" becomes "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                 (unsigned char)bytes[i + 2];
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  if (std::size_t rest = bytes.size() - i) {
    // One or two bytes are left, filled up with zero bits and padded to four characters: "M" gives
    // "TQ==" and "Ma" gives "TWE=".
    unsigned v = (unsigned char)bytes[i] << 16 | (rest == 2 ? (unsigned char)bytes[i + 1] << 8 : 0);
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += rest == 2 ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace standin
