// The parts of the file layer that need nothing but `File` itself, the same on every system.
#include <algorithm>
#include <random>

#include "platform/file.hpp"

namespace wrenpatch::platform {

Result<std::string> read_file(const fs::path& path, std::size_t spare) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string out;
  auto size = file->size();
  if (size) out.reserve(*size + spare);
  char buf[65536];
  for (;;) {
    auto n = file->read(buf, sizeof buf);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    if (out.capacity() - out.size() < *n + spare) {
      out.reserve(std::max(2 * out.capacity(), out.size() + *n + spare));
    }
    out.append(buf, *n);
  }
  return out;
}

Result<std::size_t> File::read_full(void* buf, std::size_t len) const {
  std::size_t done = 0;
  while (done < len) {
    auto n = read(static_cast<char*>(buf) + done, len - done);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

Result<std::size_t> File::read_full_at(void* buf, std::size_t len, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < len) {
    auto n = read_at(static_cast<char*>(buf) + done, len - done, offset + done);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

Status make_real_dir(const fs::path& path) {
  const Kind kind = kind_of(path);
  if (kind != Kind::none && kind != Kind::folder) {
    if (auto removed = remove_file(path); !removed) return removed;
  }
  return create_dirs(path);
}

Result<std::string> read_small_file(const fs::path& path, std::size_t limit) {
  const Kind kind = kind_of(path, true);
  if (kind == Kind::none) return fail(path.string() + " does not exist");
  if (kind != Kind::file) return fail(path.string() + " is not a regular file");
  auto file = File::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto too_big = [&] {
    return fail(path.string() + " is larger than " + std::to_string(limit) +
                " bytes, more than such a file can be");
  };
  if (auto size = file->size(); size && *size > limit) return too_big();
  // Read to one byte past the limit: a file that grew since its size was taken is refused too.
  std::string out(limit + 1, '\0');
  auto done = file->read_full(out.data(), out.size());
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done > limit) return too_big();
  out.resize(*done);
  return out;
}

Status replace_durably(const fs::path& temp, const fs::path& target, const void* data,
                       std::size_t size) {
  auto step = [&]() -> Status {
    auto file = File::create_truncate(temp);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto s = file->write_all(data, size); !s) return s;
    if (auto s = file->sync(); !s) return s;
    if (auto s = file->close(); !s) return s;
    return rename_replace(temp, target);
  };
  auto done = step();
  if (!done) (void)remove_file(temp);
  return done;
}

Result<Replacement> Replacement::begin(const fs::path& target, std::string_view prefix) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  // A name that is taken (a leftover, another replacement) is tried again with other letters.
  for (int attempt = 0;; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name.push_back(kLetters[pick(random)]);
    fs::path path = target.parent_path() / fs::path(name);
    auto file = File::create_new_locked(path);
    if (file) return Replacement(std::move(path), target, std::move(*file));
    if (attempt >= 100 || !platform::exists(path)) return std::unexpected(std::move(file.error()));
  }
}

Replacement::Replacement(Replacement&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      file_(std::move(other.file_)),
      committed_(std::exchange(other.committed_, true)) {}

Replacement::~Replacement() {
  if (committed_) return;
  (void)file_.close();
  (void)remove_file(path_);
}

Status Replacement::commit() {
  if (auto renamed = rename_replace(path_, target_); !renamed) return renamed;
  committed_ = true;
  return file_.close();
}

}  // namespace wrenpatch::platform
