// The manifest's JSON form: a strict reader on simdjson's on-demand API and a compact writer. The
// same text serves as the release manifest and as the installed record.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "digest.hpp"
#include "manifest_json.hpp"
#include "wrenpatch/manifest.hpp"

namespace wrenpatch {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Ignored values nested deeper than this are refused instead of being walked recursively.
constexpr int kMaxDepth = 256;

constexpr std::array<std::string_view, 5> kManifestKeys = {"version", "platform", "launch",
                                                           "files", "deltas"};
constexpr std::array<std::string_view, 5> kFileKeys = {"path", "size", "hash", "exec", "chunks"};
constexpr std::array<std::string_view, 3> kChunkKeys = {"hash", "size", "packed"};
constexpr std::array<std::string_view, 2> kDeltaIndexKeys = {"digest", "size"};
// Bit i set: field i must be present in the object form. The array form may leave out the
// optional fields after the last required one (a manifest's `deltas`); any before it are written.
constexpr unsigned kManifestRequired = 0b01111;  // all but `deltas`
constexpr unsigned kFileRequired = 0b10111;  // all but `exec`
constexpr unsigned kChunkRequired = 0b111;
constexpr unsigned kDeltaIndexRequired = 0b11;

void append_string(std::string& out, std::string_view s);

// A text as a JSON string, for error messages.
std::string quoted(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_trailing_space(std::string_view s) {
  while (!s.empty() && is_json_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < n && is_digit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    const std::size_t start = ++i;
    while (i < n && is_digit(t[i])) ++i;
    if (i == start) return false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < n && is_digit(t[i])) ++i;
    if (i == start) return false;
  }
  return i == n;
}

// Keys of one object that are not fields of the record, kept to refuse a repeated one. Linear
// search while few; a hash set once an object has many of them. Costs nothing until used.
class UnknownKeys {
 public:
  // False when `key` was already added.
  bool add(std::string_view key) {
    if (set_) return set_->insert(key).second;
    for (std::string_view k : list_) {
      if (k == key) return false;
    }
    list_.push_back(key);
    if (list_.size() > 16) {
      set_ = std::make_unique<std::unordered_set<std::string_view>>(list_.begin(), list_.end());
    }
    return true;
  }

 private:
  std::vector<std::string_view> list_;
  std::unique_ptr<std::unordered_set<std::string_view>> set_;
};

// Position of the last '/' or '\\' in `path`, or npos.
std::size_t last_separator(std::string_view path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/' || path[i] == '\\') return i;
  }
  return std::string_view::npos;
}

// The paths seen so far in one manifest, to refuse a second entry with the same path. While the
// paths come in strictly increasing byte order (as publishers write them) no path can repeat and
// comparing with the previous one is enough; from the first path out of order on, all of them go
// into a hash table (open addressing). The views point into the padded input or the parser's
// string buffer, which outlive the set.
class PathSet {
 public:
  // The position of `path` in the order of insertion, or kNone.
  std::size_t find(std::string_view path) const {
    if (sorted_) {
      const auto it = std::lower_bound(paths_.begin(), paths_.end(), path);
      if (it == paths_.end() || *it != path) return kNone;
      return static_cast<std::size_t>(it - paths_.begin());
    }
    const std::uint64_t h = hash(path);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot slot = slots_[i];
      if (slot.index == 0) return kNone;
      if (slot.tag == tag && paths_[slot.index - 1] == path) return slot.index - 1;
    }
  }

  // Every path added, in the order of insertion.
  const std::vector<std::string_view>& paths() const { return paths_; }

  // False when `path` was already added.
  bool insert(std::string_view path) {
    if (sorted_) {
      if (paths_.empty() || paths_.back() < path) {
        paths_.push_back(path);
        return true;
      }
      sorted_ = false;
      for (std::string_view earlier : paths_) hashes_.push_back(hash(earlier));
      grow();
    }
    const std::uint64_t h = hash(path);
    if ((paths_.size() + 1) * 2 > slots_.size()) grow();
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot slot = slots_[i];
      if (slot.index == 0) {
        paths_.push_back(path);
        hashes_.push_back(h);
        slots_[i] = {tag, static_cast<std::uint32_t>(paths_.size())};
        return true;
      }
      if (slot.tag == tag && paths_[slot.index - 1] == path) return false;
    }
  }

 private:
  struct Slot {
    std::uint32_t tag;    // high half of the hash
    std::uint32_t index;  // 1 + position in `paths_`, 0 when free
  };

  // Eight bytes at a time, mixed by multiplication; paths are not chosen to collide.
  static std::uint64_t hash(std::string_view s) {
    constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15u;
    std::uint64_t h = s.size() * kMul;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      h = (h ^ word) * kMul;
      h ^= h >> 29;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, s.data() + i, s.size() - i);
    h = (h ^ tail) * kMul;
    return h ^ (h >> 32);
  }

  // Makes room for at least twice the paths held and indexes them all again.
  void grow() {
    std::size_t size = slots_.empty() ? 4096 : slots_.size();
    while (size < (paths_.size() + 1) * 2) size *= 2;
    slots_.assign(size, Slot{0, 0});
    const std::size_t mask = size - 1;
    for (std::size_t n = 0; n < hashes_.size(); ++n) {
      std::size_t i = hashes_[n] & mask;
      while (slots_[i].index != 0) i = (i + 1) & mask;
      slots_[i] = {static_cast<std::uint32_t>(hashes_[n] >> 32), static_cast<std::uint32_t>(n + 1)};
    }
  }

  bool sorted_ = true;
  std::vector<std::string_view> paths_;
  std::vector<std::uint64_t> hashes_;  // of `paths_`, once out of order
  std::vector<Slot> slots_;
};

// One parse. Keeps where it is in the document so that a failure names the place, and holds
// scratch space reused across file entries. String views it reads point into the padded input
// (strings without escapes) or the parser's string buffer (decoded ones); both live until the
// parse ends.
class Reader {
 public:
  // Without `keep_chunks` every chunk is still read and checked, but no file keeps its list.
  explicit Reader(bool keep_chunks = true) : keep_chunks_(keep_chunks) {}

  // `capacity`: how many bytes from the start of `json` may be read.
  Result<Manifest> run(std::string_view json, std::size_t capacity);

 private:
  bool fail(std::string_view what);
  bool fail_json(error_code e) {
    // simdjson finds both when the root's brackets do not match at the end of the input.
    if (e == simdjson::INCOMPLETE_ARRAY_OR_OBJECT) {
      return fail("invalid JSON: unclosed object or array, or text after the document");
    }
    return fail(std::string("invalid JSON: ") + simdjson::error_message(e));
  }
  // A failed typed read: a syntax error stays one, anything else is the wrong type.
  bool fail_type(error_code e, std::string_view expected) {
    if (e == simdjson::INCORRECT_TYPE) return fail(expected);
    return fail_json(e);
  }

  template <class V, std::size_t N, class ReadField>
  bool read_record(V& v, const std::array<std::string_view, N>& keys, unsigned required,
                   ReadField&& read_field);
  template <std::size_t N>
  int match_key(od::field& field, const std::array<std::string_view, N>& keys, std::size_t hint,
                std::string_view& unknown);

  bool read_manifest(od::document& doc, Manifest& manifest);
  bool read_files(od::value& v, std::vector<FileEntry>& files);
  bool read_file_entry(od::value& v, FileEntry& entry, std::string_view& path);
  bool read_chunks(od::value& v, std::vector<Chunk>& chunks);
  bool read_chunk(od::value& v, Chunk& chunk);
  bool read_delta_index(od::value& v, DeltaIndexRef& deltas);

  bool read_string_view(od::value& v, std::string_view& out);
  bool read_string(od::value& v, std::string& out);
  bool read_path(od::value& v, std::string& out, std::string_view& view);
  bool read_u64(od::value& v, std::uint64_t& out);
  bool read_u32(od::value& v, std::uint32_t& out);
  bool read_bool(od::value& v, bool& out);
  bool skip(od::value& v, int depth);

  std::size_t file_ = kNone;
  std::size_t chunk_ = kNone;
  bool in_deltas_ = false;  // inside the manifest's "deltas"
  std::string_view key_;
  std::string error_;
  std::vector<Chunk> scratch_;
  bool keep_chunks_ = true;
  std::uint64_t chunk_sum_ = 0;  // of the file entry's chunks read last
  PathSet paths_;
};

bool Reader::fail(std::string_view what) {
  std::string where;
  if (file_ != kNone) {
    where = "files[" + std::to_string(file_) + "]";
    if (chunk_ != kNone) where += ".chunks[" + std::to_string(chunk_) + "]";
  }
  if (in_deltas_) where = kManifestKeys[4];
  if (!key_.empty()) {
    if (!where.empty()) where += '.';
    where += key_;
  }
  error_ = where.empty() ? std::string(what) : where + ": " + std::string(what);
  return false;
}

Result<Manifest> Reader::run(std::string_view json, std::size_t capacity) {
  // simdjson reads up to SIMDJSON_PADDING bytes past the end: a buffer with that much room behind
  // the text is read in place, anything else through one padded copy.
  static_assert(kParsePadding >= simdjson::SIMDJSON_PADDING);
  simdjson::padded_string copy;
  simdjson::padded_string_view padded(json.data(), json.size(), capacity);
  if (capacity < json.size() + simdjson::SIMDJSON_PADDING) {
    copy = simdjson::padded_string(json.data(), json.size());
    padded = copy;
  }
  od::parser parser;
  od::document doc;
  Manifest manifest;
  if (auto e = parser.iterate(padded).get(doc)) {
    fail_json(e);
  } else if (read_manifest(doc, manifest)) {
    // The root has been consumed; any location left means something other than white space
    // follows it.
    if (!doc.current_location().error()) {
      fail("unexpected content after the document");
    } else {
      return manifest;
    }
  }
  return std::unexpected(Error(std::move(error_)));
}

template <std::size_t N>
int Reader::match_key(od::field& field, const std::array<std::string_view, N>& keys,
                      std::size_t hint, std::string_view& unknown) {
  // Fast path: the raw key equals a field name (no escapes), usually the one in declaration order.
  const od::raw_json_string raw = field.key();
  if (hint < N && raw.unsafe_is_equal(keys[hint])) return static_cast<int>(hint);
  for (std::size_t i = 0; i < N; ++i) {
    if (i != hint && raw.unsafe_is_equal(keys[i])) return static_cast<int>(i);
  }
  // Any other key is decoded, which also validates its escapes.
  if (auto e = field.unescaped_key().get(unknown)) {
    fail_json(e);
    return -2;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (unknown == keys[i]) return static_cast<int>(i);
  }
  return -1;
}

// Reads one record in object form (any key order, unknown keys skipped, no repeated key) or
// array form (exactly N values in declaration order). `read_field(i, value)` reads field i.
template <class V, std::size_t N, class ReadField>
bool Reader::read_record(V& v, const std::array<std::string_view, N>& keys, unsigned required,
                         ReadField&& read_field) {
  od::json_type type;
  if (auto e = v.type().get(type)) return fail_json(e);
  if (type == od::json_type::object) {
    od::object object;
    if (auto e = v.get_object().get(object)) return fail_json(e);
    unsigned seen = 0;
    std::size_t count = 0;
    UnknownKeys unknown_keys;
    for (auto result : object) {
      od::field field;
      if (auto e = std::move(result).get(field)) return fail_json(e);
      std::string_view unknown;
      const int index = match_key(field, keys, count, unknown);
      if (index == -2) return false;
      ++count;
      if (index < 0) {
        if (!unknown_keys.add(unknown)) {
          return fail("duplicate key " + quoted(unknown));
        }
        key_ = unknown;
        if (!skip(field.value(), 1)) return false;
        key_ = {};
        continue;
      }
      const unsigned bit = 1u << index;
      if (seen & bit) return fail("duplicate key " + quoted(keys[index]));
      seen |= bit;
      key_ = keys[index];
      if (!read_field(static_cast<std::size_t>(index), field.value())) return false;
      key_ = {};
    }
    key_ = {};
    if ((seen & required) != required) {
      for (std::size_t i = 0; i < N; ++i) {
        if ((required >> i & 1u) && !(seen >> i & 1u)) {
          return fail("missing " + quoted(keys[i]));
        }
      }
    }
    return true;
  }
  if (type == od::json_type::array) {
    od::array array;
    if (auto e = v.get_array().get(array)) return fail_json(e);
    const auto least = static_cast<std::size_t>(std::bit_width(required));
    const std::string expected =
        "expected " + (least == N ? "" : std::to_string(least) + " to ") + std::to_string(N) +
        " values, found ";
    std::size_t count = 0;
    for (auto result : array) {
      od::value value;
      if (auto e = std::move(result).get(value)) return fail_json(e);
      if (count == N) return fail(expected + "more");
      key_ = keys[count];
      if (!read_field(count, value)) return false;
      key_ = {};
      ++count;
    }
    key_ = {};
    if (count < least) return fail(expected + std::to_string(count));
    return true;
  }
  return fail("expected an object or an array");
}

bool Reader::read_manifest(od::document& doc, Manifest& manifest) {
  return read_record(doc, kManifestKeys, kManifestRequired, [&](std::size_t i, od::value& v) {
    switch (i) {
      case 0:
        return read_string(v, manifest.version);
      case 1:
        return read_string(v, manifest.platform);
      case 2: {
        std::string_view launch;
        return read_path(v, manifest.launch, launch);
      }
      case 3:
        return read_files(v, manifest.files);
      default:
        return read_delta_index(v, manifest.deltas.emplace());
    }
  });
}

bool Reader::read_delta_index(od::value& v, DeltaIndexRef& deltas) {
  // Errors inside name their place as "deltas.<key>".
  key_ = {};
  in_deltas_ = true;
  const auto read_field = [&](std::size_t i, od::value& dv) {
    if (i == 0) {
      if (!read_string(dv, deltas.digest)) return false;
      if (!detail::is_hex_digest(deltas.digest)) return fail("not 64 hexadecimal digits");
      return true;
    }
    if (!read_u64(dv, deltas.size)) return false;
    if (deltas.size == 0 || deltas.size > kMaxDeltaIndexBytes) {
      return fail("delta index of " + std::to_string(deltas.size) + " bytes, not 1 to " +
                  std::to_string(kMaxDeltaIndexBytes));
    }
    return true;
  };
  if (!read_record(v, kDeltaIndexKeys, kDeltaIndexRequired, read_field)) return false;
  in_deltas_ = false;
  key_ = kManifestKeys[4];
  return true;
}

bool Reader::read_files(od::value& v, std::vector<FileEntry>& files) {
  od::array array;
  if (auto e = v.get_array().get(array)) return fail_type(e, "expected an array");
  const std::string_view files_key = key_;
  key_ = {};
  std::size_t index = 0;
  for (auto result : array) {
    file_ = index;
    od::value value;
    if (auto e = std::move(result).get(value)) return fail_json(e);
    std::string_view path;
    if (!read_file_entry(value, files.emplace_back(), path)) return false;
    if (!paths_.insert(path)) {
      key_ = kFileKeys[0];
      return fail("duplicate path " + quoted(path));
    }
    ++index;
  }
  // No file may also be a folder above another entry: the two could never both be on disk. The
  // folders that the paths name are collected first (each with the first entry below it; paths in
  // one folder usually follow each other, so few are looked at twice), then each folder is looked
  // up among the paths.
  const auto& paths = paths_.paths();
  std::unordered_map<std::string_view, std::size_t> folders;
  std::string_view last_parent;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::size_t cut = last_separator(paths[i]);
    if (cut == std::string_view::npos) continue;
    const std::string_view parent = paths[i].substr(0, cut);
    if (parent == last_parent) continue;
    last_parent = parent;
    for (std::string_view folder = parent;;) {
      if (!folders.emplace(folder, i).second) break;  // its own folders are in already
      const std::size_t up = last_separator(folder);
      if (up == std::string_view::npos) break;
      folder = folder.substr(0, up);
    }
  }
  std::size_t inside = kNone;
  std::string_view blocking;
  for (const auto& [folder, first] : folders) {
    if (first < inside && paths_.find(folder) != kNone) {
      inside = first;
      blocking = folder;
    }
  }
  if (inside != kNone) {
    file_ = inside;
    key_ = kFileKeys[0];
    return fail(quoted(paths[inside]) + " lies inside " + quoted(blocking) +
                ", which is a file too");
  }
  file_ = kNone;
  key_ = files_key;
  return true;
}

bool Reader::read_file_entry(od::value& v, FileEntry& entry, std::string_view& path) {
  const bool read = read_record(v, kFileKeys, kFileRequired, [&](std::size_t i, od::value& fv) {
    switch (i) {
      case 0:
        return read_path(fv, entry.path, path);
      case 1:
        return read_u64(fv, entry.size);
      case 2:
        return read_string(fv, entry.hash);
      case 3:
        return read_bool(fv, entry.exec);
      default:
        return read_chunks(fv, entry.chunks);
    }
  });
  if (!read) return false;
  // A file is exactly its chunks: anything else would be written at another length than stated.
  const std::uint64_t sum = chunk_sum_;
  if (sum != entry.size) {
    key_ = kFileKeys[4];
    return fail("chunk sizes add up to " + std::to_string(sum) + ", not the file's size " +
                std::to_string(entry.size));
  }
  return true;
}

bool Reader::read_chunks(od::value& v, std::vector<Chunk>& chunks) {
  od::array array;
  if (auto e = v.get_array().get(array)) return fail_type(e, "expected an array");
  const std::string_view chunks_key = key_;
  key_ = {};
  // Chunks gather in the reused scratch list and move into an exactly sized one.
  scratch_.clear();
  chunk_sum_ = 0;
  std::size_t index = 0;
  Chunk dropped;
  for (auto result : array) {
    chunk_ = index;
    od::value value;
    if (auto e = std::move(result).get(value)) return fail_json(e);
    Chunk& chunk = keep_chunks_ ? scratch_.emplace_back() : dropped;
    if (!read_chunk(value, chunk)) return false;
    chunk_sum_ += chunk.size;  // at most 2^26 each: no overflow
    ++index;
  }
  chunk_ = kNone;
  key_ = chunks_key;
  chunks.assign(std::make_move_iterator(scratch_.begin()), std::make_move_iterator(scratch_.end()));
  return true;
}

bool Reader::read_chunk(od::value& v, Chunk& chunk) {
  return read_record(v, kChunkKeys, kChunkRequired, [&](std::size_t i, od::value& cv) {
    switch (i) {
      case 0:
        if (!read_string(cv, chunk.hash)) return false;
        if (!detail::is_hex_digest(chunk.hash)) return fail("not 64 hexadecimal digits");
        return true;
      case 1:
        if (!read_u32(cv, chunk.size)) return false;
        if (chunk.size > kMaxChunkSize) {
          return fail("chunk of " + std::to_string(chunk.size) + " bytes, more than the limit of " +
                      std::to_string(kMaxChunkSize));
        }
        return true;
      default:
        return read_u32(cv, chunk.packed);
    }
  });
}

bool Reader::read_string_view(od::value& v, std::string_view& out) {
  // A string without escapes is taken straight from the input, which simdjson has already checked
  // for valid UTF-8 and unescaped control characters; this spares copying it into the parser's
  // string buffer. Its token runs from the opening quote to the next structural character.
  // The value must still be consumed: left to the iterator's skipping, a string followed by ':'
  // would pass for a key and let malformed input through.
  const std::string_view token = trim_trailing_space(v.raw_json_token());
  if (token.size() >= 2 && token.front() == '"' && token.back() == '"') {
    const std::string_view body = token.substr(1, token.size() - 2);
    if (body.find('\\') == std::string_view::npos) {
      od::raw_json_string consumed;
      if (auto e = v.get_raw_json_string().get(consumed)) return fail_type(e, "expected a string");
      out = body;
      return true;
    }
  }
  if (auto e = v.get_string().get(out)) return fail_type(e, "expected a string");
  return true;
}

bool Reader::read_string(od::value& v, std::string& out) {
  std::string_view s;
  if (!read_string_view(v, s)) return false;
  out.assign(s);
  return true;
}

bool Reader::read_path(od::value& v, std::string& out, std::string_view& view) {
  if (!read_string_view(v, view)) return false;
  if (!is_safe_relative_path(view)) return fail("unsafe path " + quoted(view));
  out.assign(view);
  return true;
}

bool Reader::read_u64(od::value& v, std::uint64_t& out) {
  if (auto e = v.get_uint64().get(out)) {
    od::json_type type;
    if (e != simdjson::INCORRECT_TYPE && e != simdjson::NUMBER_ERROR) return fail_json(e);
    if (v.type().get(type) || type != od::json_type::number) return fail("expected a number");
    const std::string_view token = trim_trailing_space(v.raw_json_token());
    if (!is_json_number(token)) return fail_json(simdjson::NUMBER_ERROR);
    for (char c : token) {
      if (!is_digit(c)) return fail("not a non-negative integer");
    }
    return fail("out of range");
  }
  return true;
}

bool Reader::read_u32(od::value& v, std::uint32_t& out) {
  std::uint64_t wide;
  if (!read_u64(v, wide)) return false;
  if (wide > 0xffffffffu) return fail("out of range");
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool Reader::read_bool(od::value& v, bool& out) {
  if (auto e = v.get_bool().get(out)) return fail_type(e, "expected true or false");
  return true;
}

// Walks a value that is ignored, so that it is validated like the rest of the document: simdjson
// checks only what is visited.
bool Reader::skip(od::value& v, int depth) {
  if (depth > kMaxDepth) return fail("nested too deeply");
  od::json_type type;
  if (auto e = v.type().get(type)) return fail_json(e);
  switch (type) {
    case od::json_type::object: {
      od::object object;
      if (auto e = v.get_object().get(object)) return fail_json(e);
      for (auto result : object) {
        od::field field;
        if (auto e = std::move(result).get(field)) return fail_json(e);
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return fail_json(e);
        if (!skip(field.value(), depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::array: {
      od::array array;
      if (auto e = v.get_array().get(array)) return fail_json(e);
      for (auto result : array) {
        od::value value;
        if (auto e = std::move(result).get(value)) return fail_json(e);
        if (!skip(value, depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return fail_json(e);
      return true;
    }
    case od::json_type::number:
      if (!is_json_number(trim_trailing_space(v.raw_json_token()))) {
        return fail_json(simdjson::NUMBER_ERROR);
      }
      return true;
    case od::json_type::boolean: {
      const std::string_view token = trim_trailing_space(v.raw_json_token());
      if (token != "true" && token != "false") return fail("invalid JSON: bad literal");
      return true;
    }
    case od::json_type::null:
      if (trim_trailing_space(v.raw_json_token()) != "null") {
        return fail("invalid JSON: bad literal");
      }
      return true;
  }
  return fail_json(simdjson::TAPE_ERROR);
}

// ---- Writer ----

// Bytes that the writer escapes: the quotation mark, the backslash and control characters.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!kNeedsEscape[c]) continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(run, end);
  out += '"';
}

void append_number(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 20 digits always suffice for a 64-bit value
  out.append(digits, end);
}

}  // namespace

std::uint64_t detail::serialized_size_bound(const Manifest& manifest) {
  std::uint64_t size =
      64 + manifest.version.size() + manifest.platform.size() + manifest.launch.size();
  if (manifest.deltas) size += 64 + manifest.deltas->digest.size();
  for (const FileEntry& file : manifest.files) {
    size += 80 + file.path.size() + file.hash.size();
    for (const Chunk& chunk : file.chunks) size += 50 + chunk.hash.size();
  }
  return size;
}

Result<Manifest> parse_manifest(std::string_view json) { return Reader().run(json, json.size()); }

Result<Manifest> parse_manifest_buffer(const std::string& text, bool keep_chunks) {
  return Reader(keep_chunks).run(text, text.capacity());
}

std::string serialize_manifest(const Manifest& manifest) {
  std::string out;
  out.reserve(detail::serialized_size_bound(manifest));
  out += "{\"version\":";
  append_string(out, manifest.version);
  out += ",\"platform\":";
  append_string(out, manifest.platform);
  out += ",\"launch\":";
  append_string(out, manifest.launch);
  out += ",\"files\":[";
  bool first_file = true;
  for (const FileEntry& file : manifest.files) {
    if (!first_file) out += ',';
    first_file = false;
    out += "{\"path\":";
    append_string(out, file.path);
    out += ",\"size\":";
    append_number(out, file.size);
    out += ",\"hash\":";
    append_string(out, file.hash);
    if (file.exec) out += ",\"exec\":true";
    out += ",\"chunks\":[";
    bool first_chunk = true;
    for (const Chunk& chunk : file.chunks) {
      if (!first_chunk) out += ',';
      first_chunk = false;
      out += "{\"hash\":";
      append_string(out, chunk.hash);
      out += ",\"size\":";
      append_number(out, chunk.size);
      out += ",\"packed\":";
      append_number(out, chunk.packed);
      out += '}';
    }
    out += "]}";
  }
  out += ']';
  if (manifest.deltas) {
    out += ",\"deltas\":{\"digest\":";
    append_string(out, manifest.deltas->digest);
    out += ",\"size\":";
    append_number(out, manifest.deltas->size);
    out += '}';
  }
  out += '}';
  return out;
}
}  // namespace wrenpatch
