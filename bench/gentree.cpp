// gentree: makes sample game builds for the demo and the benchmarks, and changes them the way a
// new release would.
//
//   gentree make DIR --size-mib N [--seed S]
//       a few large packs (about two thirds of the bytes), many small files, roughly half of all
//       bytes compressible, and a runnable start program bin/wren-sagas
//   gentree mutate DIR [--percent P] [--seed S]
//       about P% of the bytes change: an insertion inside the largest pack, overwritten small
//       files, added files and removed files
//   gentree mutate-scatter DIR [--edits E] [--percent P] [--seed S]
//       E edits (default 300) of 16 B to 4 KiB spread through each pack: overwrites, and inserts
//       and deletes that shift what follows, as a rebuilt pack changes; and P% (default 2) of the
//       bytes changed in the small files as mutate changes them
//   gentree many DIR --files N [--seed S] [--dup-percent D] [--packs-mib M]
//       N small files of 256 B to 4 KiB, a thousand to a folder, and the start program: an
//       installation whose cost is the number of files, not their bytes; with D, about D% of the
//       files repeat the content of a recent one; with M, four packs of M/4 MiB beside them
//   gentree mutate-many DIR [--percent P] [--seed S]
//       about P% of the small files change: three fifths overwritten, one fifth removed, one
//       fifth added; a 64 KiB insertion into packs/data0.pak when there is one
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    // splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
};

constexpr std::string_view kWords[] = {
    "wren",   "saga",  "forest", "ember",  "quest", "shield", "river", "stone",  "crown",
    "shadow", "light", "sword",  "tavern", "north", "winter", "gold",  "dragon", "song",
    "level",  "mesh",  "vertex", "shader", "audio", "sprite", "frame", "script", "map"};

// Fills `out` with bytes: random when `compressible` is false, else word soup that zstd shrinks
// to about a third.
void fill(std::string& out, std::size_t size, bool compressible, Rng& rng) {
  out.resize(size);
  std::size_t i = 0;
  if (!compressible) {
    for (; i + 8 <= size; i += 8) {
      std::uint64_t v = rng.next();
      std::memcpy(out.data() + i, &v, 8);
    }
    for (; i < size; ++i) out[i] = static_cast<char>(rng.next());
    return;
  }
  while (i < size) {
    std::uint64_t v = rng.next();
    for (int k = 0; k < 4 && i < size; ++k, v >>= 16) {
      std::string_view word = kWords[(v & 0xffff) % std::size(kWords)];
      for (char c : word) {
        if (i == size) break;
        out[i++] = c;
      }
      if (i < size) out[i++] = (v & 0x7) == 0 ? '\n' : ' ';
    }
  }
}

void write_file(const fs::path& path, std::size_t size, bool compressible, Rng& rng) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block;
  constexpr std::size_t kBlock = 4 << 20;
  for (std::size_t done = 0; done < size; done += kBlock) {
    fill(block, std::min(kBlock, size - done), compressible, rng);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_start_program(const fs::path& dir) {
  fs::path path = dir / "bin" / "wren-sagas";
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n"
                         "# Stand-in for the game: says hello from the folder it runs in.\n"
                         "echo \"Wren Sagas is running from $(pwd)\"\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

std::vector<fs::path> small_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().parent_path().filename() != "packs" &&
        e.path().parent_path().filename() != "bin") {
      out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

int make(const fs::path& dir, std::uint64_t size_mib, std::uint64_t seed) {
  Rng rng{seed};
  const std::uint64_t total = size_mib << 20;
  const std::uint64_t packs_bytes = total * 2 / 3;
  const int packs = 4;
  for (int i = 0; i < packs; ++i) {
    write_file(dir / "packs" / ("data" + std::to_string(i) + ".pak"), packs_bytes / packs,
               i % 2 == 0, rng);
  }
  std::uint64_t left = total - packs_bytes;
  int n = 0;
  while (left > 0) {
    // Sizes from 1 KiB to about 1 MiB, skewed towards small.
    std::uint64_t size = 1024 + rng.below(1 << (10 + rng.below(11)));
    size = std::min(size, left);
    std::string name = "assets/group" + std::to_string(n % 40) + "/asset" + std::to_string(n) +
                       (n % 2 ? ".tex" : ".txt");
    write_file(dir / name, size, n % 2 == 0, rng);
    left -= size;
    ++n;
  }
  write_start_program(dir);
  std::cout << "gentree: " << dir.string() << ": " << packs << " packs and " << n
            << " small files, " << size_mib << " MiB\n";
  return 0;
}

// An insertion of 64 KiB a third of the way into packs/data0.pak, when there is one: everything
// after it shifts. Returns the bytes inserted.
std::uint64_t insert_into_pack(const fs::path& dir, Rng& rng) {
  fs::path pack = dir / "packs" / "data0.pak";
  if (!fs::exists(pack)) return 0;
  std::string bytes;
  {
    std::ifstream in(pack, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string insert;
  fill(insert, 64 << 10, false, rng);
  bytes.insert(bytes.size() / 3, insert);
  std::ofstream(pack, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return insert.size();
}

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// The asset side of a release: one small file in fifty removed, others overwritten until about
// two thirds of `budget` bytes have changed (counting `changed`, what the packs took already),
// and new files added for the rest. Prints what it did after `what`.
void mutate_assets(const fs::path& dir, std::uint64_t budget, std::uint64_t changed, Rng& rng,
                   const std::string& what) {
  auto smalls = small_files(dir);
  std::size_t removed = 0, overwritten = 0, added = 0;
  // 1. Removed files: one in fifty.
  for (std::size_t i = 0; i < smalls.size(); i += 50) {
    fs::remove(smalls[i]);
    ++removed;
  }
  // 2. Overwritten files until about two thirds of the budget.
  for (std::size_t i = 7; i < smalls.size() && changed < budget * 2 / 3; i += 13) {
    if (!fs::exists(smalls[i])) continue;
    std::uint64_t size = fs::file_size(smalls[i]);
    write_file(smalls[i], size, i % 2 == 0, rng);
    changed += size;
    ++overwritten;
  }
  // 3. Added files for the rest.
  for (int n = 0; changed < budget; ++n) {
    std::uint64_t size = 16384 + rng.below(1 << 20);
    write_file(dir / "assets" / "added" / ("new" + std::to_string(n) + ".bin"), size, n % 2 == 0,
               rng);
    changed += size;
    ++added;
  }
  std::cout << "gentree: " << dir.string() << ": " << what << overwritten << " files overwritten, "
            << added << " added, " << removed << " removed; about " << (changed >> 20)
            << " MiB changed\n";
}

int mutate(const fs::path& dir, std::uint64_t percent, std::uint64_t seed) {
  Rng rng{seed ^ 0x5eed};
  const std::uint64_t budget = tree_bytes(dir) * percent / 100;
  // An insertion of 64 KiB inside the largest pack, then the assets.
  const std::uint64_t changed = insert_into_pack(dir, rng);
  mutate_assets(dir, budget, changed, rng, "inserted 64 KiB into packs/data0.pak, ");
  return 0;
}

struct ScatterCounts {
  std::size_t overwrites = 0, inserts = 0, deletes = 0;
  std::uint64_t bytes = 0;  // overwritten, inserted and deleted
};

// `edits` edits of 16 B to 4 KiB spread through one pack, as a rebuilt pack changes: each lies at
// a random place in its own equal stretch of the file; about seven in ten overwrite bytes, the
// rest insert or delete as many, so that what follows shifts. Inserts and deletes come in equal
// numbers of the same size distribution, so the file keeps about its size. New bytes are like
// the pack's own (compressible or not).
void scatter_pack(const fs::path& pack, std::uint64_t edits, bool compressible, Rng& rng,
                  ScatterCounts& counts) {
  std::string old;
  {
    std::ifstream in(pack, std::ios::binary);
    old.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (old.empty() || edits == 0) return;
  std::string out, bytes;
  out.reserve(old.size() + (64 << 10));
  const std::uint64_t stretch = std::max<std::uint64_t>(1, old.size() / edits);
  std::uint64_t at = 0;  // the next byte of `old` not yet copied or dropped
  for (std::uint64_t k = 0; k < edits; ++k) {
    const std::uint64_t start = std::min<std::uint64_t>(old.size(), k * stretch);
    const std::uint64_t place = std::max(at, start + rng.below(stretch));
    if (place >= old.size()) break;
    // Lengths skewed towards short: 16 B times a power of two up to 256, then a random share.
    const std::uint64_t top = 16ull << rng.below(9);
    const std::uint64_t length = 16 + rng.below(top - 16 + 1);
    const std::uint64_t kind = rng.below(20);
    out.append(old, at, place - at);
    at = place;
    if (kind < 14) {  // overwrite
      const std::uint64_t n = std::min<std::uint64_t>(length, old.size() - at);
      fill(bytes, n, compressible, rng);
      out += bytes;
      at += n;
      ++counts.overwrites;
      counts.bytes += n;
    } else if (kind < 17) {  // insert
      fill(bytes, length, compressible, rng);
      out += bytes;
      ++counts.inserts;
      counts.bytes += length;
    } else {  // delete
      const std::uint64_t n = std::min<std::uint64_t>(length, old.size() - at);
      at += n;
      ++counts.deletes;
      counts.bytes += n;
    }
  }
  out.append(old, at, std::string::npos);
  std::ofstream(pack, std::ios::binary | std::ios::trunc)
      .write(out.data(), static_cast<std::streamsize>(out.size()));
}

// Scattered edits through every pack (packs/*.pak; the even-numbered ones are the compressible
// ones, as make and many write them), then the assets as mutate changes them.
int mutate_scatter(const fs::path& dir, std::uint64_t percent, std::uint64_t edits,
                   std::uint64_t seed) {
  Rng rng{seed ^ 0x5ca7};
  const std::uint64_t budget = tree_bytes(dir) * percent / 100;
  std::vector<fs::path> packs;
  if (fs::is_directory(dir / "packs")) {
    for (const auto& e : fs::directory_iterator(dir / "packs")) {
      if (e.is_regular_file() && e.path().extension() == ".pak") packs.push_back(e.path());
    }
  }
  std::sort(packs.begin(), packs.end());
  ScatterCounts counts;
  for (const auto& pack : packs) {
    const std::string stem = pack.stem().string();  // dataN
    const bool compressible = !stem.empty() && (stem.back() - '0') % 2 == 0;
    scatter_pack(pack, edits, compressible, rng, counts);
  }
  const std::string what = std::to_string(counts.overwrites) + " overwrites, " +
                           std::to_string(counts.inserts) + " inserts and " +
                           std::to_string(counts.deletes) + " deletes (" +
                           std::to_string(counts.bytes >> 10) + " KiB) in " +
                           std::to_string(packs.size()) + " packs; ";
  mutate_assets(dir, budget, 0, rng, what);
  return 0;
}

void write_small(const fs::path& path, const std::string& bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
      std::fclose(out) != 0) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

// Without duplicates and packs the files are the same as they always were for a seed (the check
// benchmark's figures stay comparable); the extra random draws happen only when asked for.
int many(const fs::path& dir, std::uint64_t files, std::uint64_t seed, std::uint64_t dup_percent,
         std::uint64_t packs_mib) {
  Rng rng{seed};
  std::string bytes;
  std::uint64_t total = 0, duplicates = 0;
  std::vector<std::string> recent(dup_percent ? 64 : 0);  // the last files' contents
  for (std::uint64_t n = 0; n < files; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "data/d%03llu/f%07llu.bin",
                  static_cast<unsigned long long>(n / 1000), static_cast<unsigned long long>(n));
    fs::path path = dir / name;
    if (n % 1000 == 0) fs::create_directories(path.parent_path());
    if (dup_percent && n >= recent.size() && rng.below(100) < dup_percent) {
      bytes = recent[rng.below(recent.size())];
      ++duplicates;
    } else {
      std::size_t size = 256 + rng.below(4096 - 256 + 1);
      fill(bytes, size, n % 2 == 0, rng);
    }
    if (dup_percent) recent[n % recent.size()] = bytes;
    write_small(path, bytes);
    total += bytes.size();
  }
  const int packs = packs_mib ? 4 : 0;
  for (int i = 0; i < packs; ++i) {
    write_file(dir / "packs" / ("data" + std::to_string(i) + ".pak"), (packs_mib << 20) / 4,
               i % 2 == 0, rng);
  }
  write_start_program(dir);
  std::cout << "gentree: " << dir.string() << ": " << files << " small files (" << duplicates
            << " duplicates), " << (total >> 20) << " MiB";
  if (packs) std::cout << ", and " << packs << " packs, " << packs_mib << " MiB";
  std::cout << "\n";
  return 0;
}

int mutate_many(const fs::path& dir, std::uint64_t percent, std::uint64_t seed) {
  Rng rng{seed ^ 0x3a7e};
  std::uint64_t inserted = insert_into_pack(dir, rng);
  auto smalls = small_files(dir);
  const std::size_t count = smalls.size() * percent / 100;
  const std::size_t removed = count / 5, added = count / 5, overwritten = count - removed - added;
  // Spread evenly over the folders, the removed and overwritten ones interleaved.
  const std::size_t step =
      count ? std::max<std::size_t>(1, smalls.size() / (removed + overwritten)) : 1;
  std::size_t done_removed = 0, done_overwritten = 0;
  std::string bytes;
  const std::size_t touched = removed + overwritten;
  for (std::size_t k = 0, i = step / 2; i < smalls.size() && k < touched; ++k, i += step) {
    if ((k + 1) * removed / touched > k * removed / touched) {
      fs::remove(smalls[i]);
      ++done_removed;
    } else {
      fill(bytes, 256 + rng.below(4096 - 256 + 1), i % 2 == 0, rng);
      write_small(smalls[i], bytes);
      ++done_overwritten;
    }
  }
  fs::create_directories(dir / "data" / "added");
  for (std::size_t n = 0; n < added; ++n) {
    fill(bytes, 256 + rng.below(4096 - 256 + 1), n % 2 == 0, rng);
    write_small(dir / "data" / "added" / ("new" + std::to_string(n) + ".bin"), bytes);
  }
  std::cout << "gentree: " << dir.string() << ": " << done_overwritten << " files overwritten, "
            << added << " added, " << done_removed << " removed";
  if (inserted) std::cout << ", 64 KiB inserted into packs/data0.pak";
  std::cout << "\n";
  return 0;
}

int usage() {
  std::cerr << "usage: gentree make DIR --size-mib N [--seed S]\n"
               "       gentree mutate DIR [--percent P] [--seed S]\n"
               "       gentree mutate-scatter DIR [--edits E] [--percent P] [--seed S]\n"
               "       gentree many DIR --files N [--seed S] [--dup-percent D] [--packs-mib M]\n"
               "       gentree mutate-many DIR [--percent P] [--seed S]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string command = argv[1];
  fs::path dir = argv[2];
  std::uint64_t size_mib = 0, seed = 1, files = 0, dup_percent = 0, packs_mib = 0, edits = 300;
  std::uint64_t percent = command == "mutate-scatter" ? 2 : 10;
  if (argc % 2 == 0) return usage();  // every option takes one value
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    std::string text = argv[i + 1];
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return usage();
    if (text.size() > 18) return usage();
    std::uint64_t value = std::stoull(text);
    if (key == "--size-mib")
      size_mib = value;
    else if (key == "--seed")
      seed = value;
    else if (key == "--percent")
      percent = value;
    else if (key == "--files")
      files = value;
    else if (key == "--dup-percent" && value <= 100)
      dup_percent = value;
    else if (key == "--packs-mib")
      packs_mib = value;
    else if (key == "--edits" && command == "mutate-scatter")
      edits = value;
    else
      return usage();
  }
  try {
    if (command == "make" && size_mib > 0) return make(dir, size_mib, seed);
    if (command == "mutate") return mutate(dir, percent, seed);
    if (command == "mutate-scatter") return mutate_scatter(dir, percent, edits, seed);
    if (command == "many" && files > 0) return many(dir, files, seed, dup_percent, packs_mib);
    if (command == "mutate-many") return mutate_many(dir, percent, seed);
  } catch (const std::exception& e) {
    std::cerr << "gentree: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
