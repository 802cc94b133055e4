#include "wrenpatch/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest.hpp"
#include "platform/file.hpp"
#include "test_util.hpp"

namespace wrenpatch {
namespace {

using detail::is_hex_digest;
using testing::TempDir;

// The parentheses matter: they ask for 64 copies of the letter, where braces would make a
// two-character string. Since 'a' and 'b' are hexadecimal digits, both strings pass
// is_hex_digest().
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// Replaces %A and %B with two valid 64-digit hashes.
std::string expand(std::string text) {
  // The pairs hold pointers, so the hashes are not copied for each mark.
  for (auto [mark, hash] : {std::pair{"%A", &kHashA}, std::pair{"%B", &kHashB}}) {
    // The search restarts at the beginning after each replacement. It still ends, because a hash
    // holds no '%' and so cannot bring a mark back.
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 2, *hash);
  }
  return text;
}

// A manifest document around one file entry, and around one chunk.
std::string with_file(const std::string& file) {
  // Marks inside the given text are expanded too, so callers pass them as they are. The entry is
  // the only one in the list, which is why errors about it start with files[0].
  return expand(R"({"version":"1","platform":"p","launch":"a","files":[)" + file + "]}");
}
// The file around the chunk has size 1, so a document built here can be accepted only if its chunk
// sizes add up to 1. Cases about another fault use a chunk of size 1 where they can, to keep the
// sum from being a second reason to refuse.
std::string with_chunk(const std::string& chunk) {
  return with_file(R"({"path":"a","size":1,"hash":"%A","chunks":[)" + chunk + "]}");
}

// A manifest document without files whose "deltas" is `deltas`, and the manifest it describes.
std::string with_deltas(const std::string& deltas) {
  return expand(R"({"version":"1","platform":"p","launch":"a","files":[],"deltas":)" + deltas +
                "}");
}
Manifest with_index(DeltaIndexRef deltas) { return Manifest{"1", "p", "a", {}, std::move(deltas)}; }

// The manifest that most accepted documents below describe.
Manifest base_manifest() {
  Manifest m;
  m.version = "1.2";
  m.platform = "linux";
  m.launch = "bin/game";
  // The chunk sizes 3 and 2 add up to the file size 5, as the reader demands. The last number of
  // each chunk is its packed size, which does not enter that sum.
  m.files.push_back({"bin/game", 5, kHashA, true, {{kHashA, 3, 7}, {kHashB, 2, 4}}});
  m.files.push_back({"data/a.pak", 0, kHashB, false, {}});
  return m;
}

// Holds unexpanded marks, so it must go through expand() before it is parsed. The second file
// leaves out "exec", which has to read as false.
const char* const kBaseDocument =
    R"({"version":"1.2","platform":"linux","launch":"bin/game","files":[)"
    R"({"path":"bin/game","size":5,"hash":"%A","exec":true,"chunks":[)"
    R"({"hash":"%A","size":3,"packed":7},{"hash":"%B","size":2,"packed":4}]},)"
    R"({"path":"data/a.pak","size":0,"hash":"%B","chunks":[]}]})";

// One document and the whole manifest it must give. The name appears in the output when a check
// for that case fails.
struct Accepted {
  const char* name;
  std::string json;
  Manifest expected;
};

// Changes a fresh copy, so one case cannot affect another. The parameter is a plain function
// pointer, which means that only lambdas without captures can be passed.
Manifest modified(void (*change)(Manifest&)) {
  Manifest m = base_manifest();
  change(m);
  return m;
}

TEST(ParseManifest, AcceptsValidDocuments) {
  const std::vector<Accepted> cases = {
      {"compact object form", expand(kBaseDocument), base_manifest()},
      {"keys in any order, unknown keys of every type at every level, white space",
       expand(R"( { "files" : [
            { "chunks": [ {"packed":7, "x":{"y":[1,-2.5e+3,true,false,null,"s\n",{}]}, "size":3, "hash":"%A"},
                          {"size":2,"hash":"%A","hash2":"%B","packed":4,"n":-0.0e-0} ],
              "exec": true, "hash":"%A", "size":5, "path":"bin/game", "extra":[[[]]] },
            {"path":"data/a.pak","hash":"%B","size":0,"chunks":[],"exec":false,"note":"\ud83d\ude00"} ],
          "launch":"bin/game", "comment":"hi", "platform":"linux", "version":"1.2" }
          )"
              "\t\r\n"),
       modified([](Manifest& m) { m.files[0].chunks[1].hash = kHashA; })},
      {"array form at every level",
       expand(R"(["1.2","linux","bin/game",[["bin/game",5,"%A",true,[["%A",3,7],["%B",2,4]]],)"
              R"(["data/a.pak",0,"%B",false,[]]]])"),
       base_manifest()},
      {"array and object forms mixed",
       expand(R"({"version":"1.2","platform":"linux","launch":"bin/game","files":[)"
              R"(["bin/game",5,"%A",true,[{"hash":"%A","size":3,"packed":7},["%B",2,4]]],)"
              R"({"path":"data/a.pak","size":0,"hash":"%B","chunks":[]}]})"),
       base_manifest()},
      {"escaped keys and escaped text",
       expand(
           R"({"ver\u0073ion":"a\"b\\c\/d\b\f\n\r\t\u0001\u00e9\ud83d\ude00","platform":"linux",)"
           R"("launch":"bin/game","files":[{"path":"bin/\u0067ame","size":5,"hash":"%A",)"
           R"("exec":true,"chunks":[{"hash":"%A","size":3,"packed":7},)"
           R"({"hash":"%B","size":2,"packed":4}]},{"path":"data/a.pak","size":0,"hash":"%B",)"
           R"("chunks":[]}]})"),
       modified(
           [](Manifest& m) { m.version = "a\"b\\c/d\b\f\n\r\t\x01\xc3\xa9\xf0\x9f\x98\x80"; })},
      {"empty files list", R"({"version":"","platform":"","launch":"a","files":[]})",
       Manifest{"", "", "a", {}, {}}},
      {"largest sizes, uppercase hashes, no exec key",
       with_file(R"({"path":"a","size":67108865,"hash":")" + std::string(64, 'F') +
                 R"(","chunks":[{"hash":")" + std::string(64, 'E') +
                 R"(","size":67108864,"packed":4294967295},{"hash":"%A","size":1,"packed":0}]})"),
       Manifest{"1",
                "p",
                "a",
                {{"a",
                  67108865,
                  std::string(64, 'F'),
                  false,
                  {{std::string(64, 'E'), kMaxChunkSize, 4294967295u}, {kHashA, 1, 0}}}}, {}}},
      {"a folder beside a file whose name it starts with",
       expand(R"({"version":"1","platform":"p","launch":"a","files":[)"
              R"({"path":"data","size":0,"hash":"%A","chunks":[]},)"
              R"({"path":"data.pak","size":0,"hash":"%A","chunks":[]},)"
              R"({"path":"database/x","size":0,"hash":"%A","chunks":[]}]})"),
       Manifest{"1",
                "p",
                "a",
                {{"data", 0, kHashA, false, {}},
                 {"data.pak", 0, kHashA, false, {}},
                 {"database/x", 0, kHashA, false, {}}}, {}}},
      {"a delta index, unknown keys in it",
       with_deltas(R"({"x":[1],"size":64,"digest":"%B"})"),
       with_index(DeltaIndexRef{kHashB, 64})},
      {"the largest delta index, an uppercase digest, in array form",
       with_deltas(R"([")" + std::string(64, 'C') + R"(",67108864])"),
       with_index(DeltaIndexRef{std::string(64, 'C'), kMaxDeltaIndexBytes})},
      {"a delta index in the manifest's array form",
       expand(R"(["1","p","a",[],{"digest":"%A","size":1}])"),
       with_index(DeltaIndexRef{kHashA, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_manifest(c.json);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(*parsed, c.expected);
  }
}

// One document that must be refused. An empty error text asks only for a refusal, which leaves the
// wording free for faults where it is not fixed here.
struct Refused {
  const char* name;
  std::string json;
  std::string error;  // exact text when not empty
};

TEST(ParseManifest, RefusesInvalidDocuments) {
  const std::string valid = expand(kBaseDocument);
  const std::vector<Refused> cases = {
      // Not one JSON document.
      {"empty input", "", ""},
      {"only white space", " \n\t", ""},
      {"text after the document", valid + " x", ""},
      {"second document", valid + "{}", ""},
      {"closing bracket after the document", valid + "]", ""},
      {"document after one that ends in a string",
       R"({"files":[],"version":"1","platform":"p","launch":"a"}{"x":"y"})",
       "unexpected content after the document"},
      {"array after an array document", R"(["1","p","a",[]][])",
       "unexpected content after the document"},
      {"form feed after the document", valid + "\f", ""},
      {"NUL after the document", valid + std::string(1, '\0'), ""},
      {"NUL between tokens",
       expand(R"({"version":"1",)") + std::string(1, '\0') +
           R"("platform":"p","launch":"a","files":[]})",
       ""},
      {"NUL inside a string",
       std::string(R"({"version":"1)") + '\0' + R"(","platform":"p","launch":"a","files":[]})", ""},
      {"unclosed object", valid.substr(0, valid.size() - 1), ""},
      {"trailing comma", R"({"version":"1","platform":"p","launch":"a","files":[],})", ""},
      {"object closed by a bracket", R"({"version":"1","platform":"p","launch":"a","files":[]])",
       ""},
      {"array closed by a brace", R"({"version":"1","platform":"p","launch":"a","files":[}})", ""},
      {"mismatched brackets in an ignored value",
       R"({"x":[{"y":1]},"version":"1","platform":"p","launch":"a","files":[]})", ""},
      {"colon in an array", R"(["1","p":"a",[]])", ""},
      {"missing comma", R"({"version":"1" "platform":"p","launch":"a","files":[]})", ""},
      // A string value followed by ':' must not pass for a key that opens the rest of the object.
      {"colon after a string value",
       R"({"version":"1":"x","chunks":[]},"platform":"p","launch":"a","files":[]})", ""},
      {"colon after a file path",
       R"({"version":"1","platform":"p","launch":"a","files":[{"path":"a":"b","x":1},)"
       R"("size":0,"hash":"h","chunks":[]}]})",
       ""},
      {"text after a string", R"({"version":"1"x,"platform":"p","launch":"a","files":[]})", ""},
      {"root is a string", R"("manifest")", ""},
      {"root is a number", "1", "expected an object or an array"},
      // Strings.
      {"invalid UTF-8", "{\"version\":\"\xff\",\"platform\":\"p\",\"launch\":\"a\",\"files\":[]}",
       ""},
      {"lone high surrogate", R"({"version":"\ud800","platform":"p","launch":"a","files":[]})", ""},
      {"lone low surrogate", R"({"version":"\udc00","platform":"p","launch":"a","files":[]})", ""},
      {"unknown escape", R"({"version":"\x","platform":"p","launch":"a","files":[]})", ""},
      {"raw control character",
       "{\"version\":\"\t\",\"platform\":\"p\",\"launch\":\"a\",\"files\":[]}", ""},
      // Keys.
      {"repeated key with equal values",
       R"({"version":"1","version":"1","platform":"p","launch":"a","files":[]})",
       R"(duplicate key "version")"},
      {"repeated key, once escaped",
       R"({"version":"1","platform":"p","launch":"a","files":[],"versio\u006e":"1"})",
       R"(duplicate key "version")"},
      {"repeated unknown key",
       R"({"x":1,"version":"1","platform":"p","launch":"a","files":[],"x":1})",
       R"(duplicate key "x")"},
      {"repeated exec",
       with_file(R"({"path":"a","exec":true,"size":1,"hash":"%A","exec":true,"chunks":[]})"),
       R"(files[0]: duplicate key "exec")"},
      {"repeated chunk key", with_chunk(R"({"hash":"%A","size":1,"packed":1,"size":1})"),
       R"(files[0].chunks[0]: duplicate key "size")"},
      {"missing version", R"({"platform":"p","launch":"a","files":[]})", R"(missing "version")"},
      {"missing files", R"({"version":"1","platform":"p","launch":"a"})", R"(missing "files")"},
      {"missing path", with_file(R"({"size":1,"hash":"%A","chunks":[]})"),
       R"(files[0]: missing "path")"},
      {"missing packed", with_chunk(R"({"hash":"%A","size":1})"),
       R"(files[0].chunks[0]: missing "packed")"},
      // Numbers and types.
      {"packed 2^32", with_chunk(R"({"hash":"%A","size":1,"packed":4294967296})"),
       "files[0].chunks[0].packed: out of range"},
      {"negative packed", with_chunk(R"({"hash":"%A","size":1,"packed":-1})"),
       "files[0].chunks[0].packed: not a non-negative integer"},
      {"chunk size 2^32", with_chunk(R"({"hash":"%A","size":4294967296,"packed":1})"),
       "files[0].chunks[0].size: out of range"},
      {"file size 2^64",
       with_file(R"({"path":"a","size":18446744073709551616,"hash":"%A","chunks":[]})"),
       "files[0].size: out of range"},
      {"file size with a fraction", with_file(R"({"path":"a","size":1.5,"hash":"%A","chunks":[]})"),
       "files[0].size: not a non-negative integer"},
      {"file size 1.0", with_file(R"({"path":"a","size":1.0,"hash":"%A","chunks":[]})"), ""},
      {"file size with an exponent",
       with_file(R"({"path":"a","size":1e3,"hash":"%A","chunks":[]})"), ""},
      {"file size -0", with_file(R"({"path":"a","size":-0,"hash":"%A","chunks":[]})"), ""},
      {"file size with a leading zero",
       with_file(R"({"path":"a","size":01,"hash":"%A","chunks":[]})"), ""},
      {"file size as a string", with_file(R"({"path":"a","size":"1","hash":"%A","chunks":[]})"),
       "files[0].size: expected a number"},
      {"file size null", with_file(R"({"path":"a","size":null,"hash":"%A","chunks":[]})"), ""},
      {"exec as a string",
       with_file(R"({"path":"a","size":1,"hash":"%A","exec":"true","chunks":[]})"),
       "files[0].exec: expected true or false"},
      {"exec as a number", with_file(R"({"path":"a","size":1,"hash":"%A","exec":1,"chunks":[]})"),
       ""},
      {"exec null", with_file(R"({"path":"a","size":1,"hash":"%A","exec":null,"chunks":[]})"), ""},
      {"misspelt true", with_file(R"({"path":"a","size":1,"hash":"%A","exec":tru,"chunks":[]})"),
       ""},
      {"version as a number", R"({"version":1,"platform":"p","launch":"a","files":[]})",
       "version: expected a string"},
      {"version null", R"({"version":null,"platform":"p","launch":"a","files":[]})", ""},
      {"files as an object", R"({"version":"1","platform":"p","launch":"a","files":{}})",
       "files: expected an array"},
      {"chunks null", with_file(R"({"path":"a","size":1,"hash":"%A","chunks":null})"),
       "files[0].chunks: expected an array"},
      {"file entry as a string", R"({"version":"1","platform":"p","launch":"a","files":["a"]})",
       "files[0]: expected an object or an array"},
      // Array form counts.
      {"manifest array with 3 values", R"(["1","p","a"])", "expected 4 to 5 values, found 3"},
      {"manifest array with 5 values", R"(["1","p","a",[],1])",
       "deltas: expected an object or an array"},
      {"manifest array with 6 values", expand(R"(["1","p","a",[],["%A",1],1])"),
       "expected 4 to 5 values, found more"},
      {"file array with 4 values", with_file(R"(["a",1,"%A",[]])"), ""},
      {"chunk array with 4 values", with_chunk(R"(["%A",1,1,1])"), ""},
      {"array form without exec", with_file(R"(["a",1,"%A",[["%A",1,1]]])"), ""},
      // Ignored values are still checked.
      {"bad literal in an ignored value",
       R"({"x":nul,"version":"1","platform":"p","launch":"a","files":[]})", ""},
      {"bad number in an ignored value",
       R"({"x":[1.],"version":"1","platform":"p","launch":"a","files":[]})", ""},
      {"leading zero in an ignored value",
       R"({"x":-01,"version":"1","platform":"p","launch":"a","files":[]})", ""},
      {"bad escape in an ignored value",
       R"({"x":{"y":"\q"},"version":"1","platform":"p","launch":"a","files":[]})", ""},
      {"bad escape in an ignored key",
       R"({"x":{"\q":1},"version":"1","platform":"p","launch":"a","files":[]})", ""},
      {"lone surrogate in an ignored value",
       R"({"x":["\udfff"],"version":"1","platform":"p","launch":"a","files":[]})", ""},
      {"trailing comma in an ignored value",
       R"({"x":[1,],"version":"1","platform":"p","launch":"a","files":[]})", ""},
      {"deeply nested ignored value",
       R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') +
           R"(,"version":"1","platform":"p","launch":"a","files":[]})",
       ""},
      // Paths and chunk hashes.
      {"unsafe launch", R"({"version":"1","platform":"p","launch":"../x","files":[]})",
       R"(launch: unsafe path "../x")"},
      {"empty launch", R"({"version":"1","platform":"p","launch":"","files":[]})", ""},
      {"unsafe entry path", with_file(R"({"path":"/etc/passwd","size":1,"hash":"%A","chunks":[]})"),
       R"(files[0].path: unsafe path "/etc/passwd")"},
      {"entry in the engine folder",
       with_file(R"({"path":".wren/installed.json","size":1,"hash":"%A","chunks":[]})"), ""},
      {"NUL in a path", with_file(R"({"path":"a\u0000/../b","size":1,"hash":"%A","chunks":[]})"),
       ""},
      {"two entries with one path",
       expand(
           R"({"version":"1","platform":"p","launch":"a","files":[)"
           R"({"path":"a","size":0,"hash":"%A","chunks":[]},{"path":"b","size":0,"hash":"%A","chunks":[]},)"
           R"({"path":"a","size":0,"hash":"%B","chunks":[]}]})"),
       R"(files[2].path: duplicate path "a")"},
      // A file cannot also be a folder of another entry, in either order and at any depth.
      {"a file inside a file",
       expand(R"({"version":"1","platform":"p","launch":"a","files":[)"
              R"({"path":"data","size":0,"hash":"%A","chunks":[]},)"
              R"({"path":"data/x","size":0,"hash":"%A","chunks":[]}]})"),
       R"(files[1].path: "data/x" lies inside "data", which is a file too)"},
      {"a file inside a later file, deeper down",
       expand(R"({"version":"1","platform":"p","launch":"a","files":[)"
              R"({"path":"a/b/c/d","size":0,"hash":"%A","chunks":[]},)"
              R"({"path":"z","size":0,"hash":"%A","chunks":[]},)"
              R"({"path":"a/b","size":0,"hash":"%A","chunks":[]}]})"),
       R"(files[0].path: "a/b/c/d" lies inside "a/b", which is a file too)"},
      // A file is exactly its chunks.
      {"chunks longer than the file", with_chunk(R"({"hash":"%A","size":2,"packed":1})"),
       "files[0].chunks: chunk sizes add up to 2, not the file's size 1"},
      {"chunks shorter than the file",
       with_file(R"({"path":"a","size":18446744073709551615,"hash":"%A","chunks":[]})"),
       "files[0].chunks: chunk sizes add up to 0, not the file's size 18446744073709551615"},
      {"chunk over the size limit", with_chunk(R"({"hash":"%A","size":67108865,"packed":1})"),
       "files[0].chunks[0].size: chunk of 67108865 bytes, more than the limit of 67108864"},
      {"short chunk hash",
       with_chunk(R"({"hash":")" + std::string(63, 'a') + R"(","size":1,"packed":1})"),
       "files[0].chunks[0].hash: not 64 hexadecimal digits"},
      {"long chunk hash",
       with_chunk(R"({"hash":")" + std::string(65, 'a') + R"(","size":1,"packed":1})"), ""},
      {"chunk hash with a path",
       with_chunk(R"({"hash":"../../)" + std::string(58, 'a') + R"(","size":1,"packed":1})"), ""},
      // The delta index's digest and size.
      {"delta index without a size", with_deltas(R"({"digest":"%A"})"), "deltas: missing \"size\""},
      {"delta index without a digest", with_deltas(R"({"size":1})"),
       "deltas: missing \"digest\""},
      {"delta index as a string", with_deltas(R"("%A")"),
       "deltas: expected an object or an array"},
      {"delta index null", with_deltas("null"), "deltas: expected an object or an array"},
      {"empty delta index", with_deltas(R"({"digest":"%A","size":0})"),
       "deltas.size: delta index of 0 bytes, not 1 to 67108864"},
      {"delta index over the limit", with_deltas(R"({"digest":"%A","size":67108865})"),
       "deltas.size: delta index of 67108865 bytes, not 1 to 67108864"},
      {"negative delta index size", with_deltas(R"({"digest":"%A","size":-1})"),
       "deltas.size: not a non-negative integer"},
      {"short delta index digest",
       with_deltas(R"({"digest":")" + std::string(63, 'a') + R"(","size":1})"),
       "deltas.digest: not 64 hexadecimal digits"},
      {"delta index digest with a path",
       with_deltas(R"({"digest":"../)" + std::string(61, 'a') + R"(","size":1})"),
       "deltas.digest: not 64 hexadecimal digits"},
      {"delta index digest as a number", with_deltas(R"({"digest":1,"size":1})"),
       "deltas.digest: expected a string"},
      {"delta index array with one value", with_deltas(R"(["%A"])"),
       "deltas: expected 2 values, found 1"},
      {"delta index given twice",
       expand(R"({"version":"1","platform":"p","launch":"a","files":[],)"
              R"("deltas":{"digest":"%A","size":1},"deltas":{"digest":"%A","size":1}})"),
       "duplicate key \"deltas\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_manifest(c.json);
    ASSERT_FALSE(parsed.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.error().to_string(), c.error);
    }
  }
}

// Repeated paths are found whether the entries come in byte order or not, also past the point
// where the index of paths grows.
TEST(ParseManifest, RefusesRepeatedPathsInAnyOrder) {
  // Builds a document with one empty file for each path. Paths go into the JSON text unchanged, so
  // a caller must write them already escaped: the C++ text "a\\\\b" is a\\b in the JSON and a\b
  // once parsed.
  const auto document = [](const std::vector<std::string>& paths) {
    std::string files;
    for (const auto& path : paths) {
      // Puts a comma before each entry except the first, since a trailing comma would make the
      // document invalid.
      if (!files.empty()) files += ',';
      files += R"({"path":")" + path + R"(","size":0,"hash":"%A","chunks":[]})";
    }
    return expand(R"({"version":"1","platform":"p","launch":"a","files":[)" + files + "]}");
  };
  std::vector<std::string> ascending;
  // Starting at 100000 gives each number six digits, so counting order is also byte order. With
  // plain numbers, "f/10" would sort before "f/9" and the list would not be ascending.
  for (int i = 0; i < 10000; ++i) ascending.push_back("f/" + std::to_string(100000 + i));
  std::vector<std::string> descending(ascending.rbegin(), ascending.rend());
  std::vector<std::string> shuffled;
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    // 7919 shares no factor with 10000, so each index is picked exactly once and no path repeats
    // by accident. The picks start 0, 7919, 5838, 3757.
    shuffled.push_back(ascending[i * 7919 % ascending.size()]);
  }
  // Each order is first accepted without a repeat, which shows that the refusal below comes from
  // the added path alone.
  for (const auto* paths : {&ascending, &descending, &shuffled}) {
    auto parsed = parse_manifest(document(*paths));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(parsed->files.size(), paths->size());

    auto repeated = *paths;
    // The list already fills indexes 0 to 9999, so the repeat lands at files[10000], far from its
    // first use at index 1234. That first use is a different path in each order, for example
    // "f/101234" ascending and "f/108765" descending.
    repeated.push_back((*paths)[1234]);
    EXPECT_EQ(parse_manifest(document(repeated)).error().to_string(),
              "files[10000].path: duplicate path \"" + (*paths)[1234] + "\"");
  }
  // Here the list stays in byte order and the equal paths are neighbours, so a check that compares
  // each path only with the one before must treat equal as a repeat, not as sorted. The second
  // "b", at index 2, is blamed.
  const std::vector<std::string> adjacent = {"a", "b", "b", "c"};
  EXPECT_EQ(parse_manifest(document(adjacent)).error().to_string(),
            R"(files[2].path: duplicate path "b")");
  // Equal only after decoding an escape.
  EXPECT_EQ(parse_manifest(document({"b", "\\u0062"})).error().to_string(),
            R"(files[1].path: duplicate path "b")");
  // Different texts for one file on some systems are still different paths.
  EXPECT_TRUE(parse_manifest(document({"a/b", "a\\\\b", "A/b"})).has_value());
}

TEST(SafeRelativePath, SortsPaths) {
  // These look close to forbidden ones but are allowed. Dots are refused only when a whole part is
  // "." or "..", so "..a" and "..." pass. ".wren" is reserved only as the first part, so "x/.wren"
  // passes, and "ab:c" passes because a drive has a single letter before the colon.
  for (const char* path :
       {"a", "bin/game.exe", "dir\\file", "a.b/c", "..a", "a..", "...", ".wrenx/y", "x/.wren",
        "x/.wren/y", "d\xc3\xa9j\xc3\xa0/\xe2\x9c\x93.txt", "ab:c"}) {
    EXPECT_TRUE(is_safe_relative_path(path)) << path;
  }
  // Both '/' and '\\' count as separators here, so a path that climbs out or starts at the root is
  // refused in either style. Empty parts, as in "a//b" or "a/", are refused, and the ".wren"
  // folder is matched without regard to case.
  for (const char* path : {"",
                           "/",
                           "/abs",
                           "\\abs",
                           "\\\\server\\share\\x",
                           "C:",
                           "C:/x",
                           "c:x",
                           "z:\\x",
                           ".",
                           "..",
                           "./a",
                           "a/.",
                           "a/../b",
                           "a\\..\\b",
                           "..\\x",
                           "a//b",
                           "a/",
                           "a\\",
                           ".wren",
                           ".wren/installed.json",
                           ".wren\\staging\\x",
                           ".WREN/updating",
                           ".Wren"}) {
    EXPECT_FALSE(is_safe_relative_path(path)) << path;
  }
  // The length is given because a view made from the bare literal would end at the NUL and hold
  // only "a", which is an allowed path.
  EXPECT_FALSE(is_safe_relative_path(std::string_view("a\0b", 3)));
}

TEST(HexDigest, NeedsExactlySixtyFourHexDigits) {
  EXPECT_TRUE(is_hex_digest(std::string(64, '0')));
  // Contains each hexadecimal digit in both cases and is exactly 64 characters long.
  EXPECT_TRUE(is_hex_digest("0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789"));
  EXPECT_FALSE(is_hex_digest(std::string(63, 'a')));
  EXPECT_FALSE(is_hex_digest(std::string(65, 'a')));
  EXPECT_FALSE(is_hex_digest(""));
  // Most of these sit right next to a valid range: '/' and ':' around the digits, '@' and 'G'
  // around the uppercase letters, '`' and 'g' around the lowercase ones. '\xe9' is negative where
  // char is signed.
  for (char bad : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xe9'}) {
    std::string hash(64, 'a');
    // Replaces a digit in the middle and leaves the length at 64, so only the character itself can
    // cause the refusal. A NUL stays part of the string here and must not be taken for its end.
    hash[17] = bad;
    // Prints the character as a number, since NUL and '\xe9' would not be readable in the output.
    EXPECT_FALSE(is_hex_digest(hash)) << static_cast<int>(bad);
  }
}

// A record whose texts need every kind of escape, plus non-ASCII text, '/' and DEL as themselves.
Manifest escaping_manifest() {
  Manifest m;
  m.version = "1.0 \"beta\" \\ /";
  // The length 8 is needed to pick this constructor and counts the bytes before the literal's own
  // terminator. The real NUL is then added on its own, which makes nine characters.
  m.platform = std::string("\b\f\n\r\t\x01\x1f\x7f", 8) + std::string(1, '\0');
  m.launch = "bin/g\xc3\xa9me";
  // Two chunks at the size limit add up to 134217728, the file size. Their packed sizes are the
  // two ends of the 32-bit range.
  m.files.push_back({"bin/g\xc3\xa9me",
                     2ull * kMaxChunkSize,
                     kHashA,
                     true,
                     {{kHashA, kMaxChunkSize, 4294967295u}, {kHashB, kMaxChunkSize, 0}}});
  // The file hash "X" is kept as it is and still has to read back: the 64-digit rule holds for
  // chunk hashes, not for this field. The chunk sizes 1 and 2 add up to the file size 3.
  m.files.push_back(
      {"data/\xe2\x9c\x93 \xf0\x9f\x98\x80.pak", 3, "X", false, {{kHashB, 1, 2}, {kHashA, 2, 3}}});
  m.files.push_back({"empty", 0, kHashB, false, {}});
  return m;
}

TEST(SerializeManifest, WritesTheExactCompactForm) {
  const std::string expected =
      R"({"version":"1.0 \"beta\" \\ /","platform":"\b\f\n\r\t\u0001\u001f)"
      "\x7f"
      R"(\u0000","launch":"bin/g)"
      "\xc3\xa9"
      R"(me","files":[{"path":"bin/g)"
      "\xc3\xa9"
      R"(me","size":134217728,"hash":")" +
      kHashA + R"(","exec":true,"chunks":[{"hash":")" + kHashA +
      R"(","size":67108864,"packed":4294967295},{"hash":")" + kHashB +
      R"(","size":67108864,"packed":0}]},{"path":"data/)"
      "\xe2\x9c\x93 \xf0\x9f\x98\x80"
      R"(.pak","size":3,"hash":"X","chunks":[{"hash":")" +
      kHashB + R"(","size":1,"packed":2},{"hash":")" + kHashA +
      R"(","size":2,"packed":3}]},{"path":"empty","size":0,"hash":")" + kHashB +
      R"(","chunks":[]}]})";
  EXPECT_EQ(serialize_manifest(escaping_manifest()), expected);
  EXPECT_EQ(serialize_manifest(Manifest{}),
            R"({"version":"","platform":"","launch":"","files":[]})");
  // The largest sizes in plain digits.
  EXPECT_EQ(serialize_manifest(Manifest{
                "",
                "",
                "",
                {{"a", 18446744073709551615ull, "", false, {{"", 4294967295u, 0}}}},
                {}}),
            R"({"version":"","platform":"","launch":"","files":[{"path":"a",)"
            R"("size":18446744073709551615,"hash":"","chunks":[{"hash":"","size":4294967295,)"
            R"("packed":0}]}]})");
}

// The delta index is written after the files, and only when there is one: a manifest without it
// keeps the exact text it had before manifests could name one (the cases above).
TEST(SerializeManifest, WritesTheDeltaIndexAfterTheFilesOnlyWhenPresent) {
  Manifest m = base_manifest();
  const std::string without = serialize_manifest(m);
  EXPECT_EQ(without, expand(kBaseDocument));
  m.deltas = DeltaIndexRef{kHashB, kMaxDeltaIndexBytes};
  const std::string with = serialize_manifest(m);
  EXPECT_EQ(with, without.substr(0, without.size() - 1) + R"(,"deltas":{"digest":")" + kHashB +
                      R"(","size":67108864}})");
  auto parsed = parse_manifest(with);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  EXPECT_EQ(*parsed, m);

  // A launcher built before manifests named a delta index reads "deltas" as one more key it does
  // not know: it walks the value to check that it is JSON and drops it. The same value under a
  // name this reader does not know either shows that such a launcher still accepts the release.
  std::string as_unknown = with;
  as_unknown.replace(as_unknown.rfind(R"("deltas")"), 8, R"("deltaz")");
  auto old_reader = parse_manifest(as_unknown);
  ASSERT_TRUE(old_reader.has_value()) << old_reader.error().to_string();
  EXPECT_EQ(*old_reader, base_manifest());
}

TEST(SerializeManifest, ParsesBackToAnEqualManifest) {
  const Manifest m = escaping_manifest();
  auto parsed = parse_manifest(serialize_manifest(m));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  EXPECT_EQ(*parsed, m);

  // Unknown keys and formatting of the served document are not carried over.
  auto served = parse_manifest(expand(
      R"({"extra":1,"files":[{"chunks":[],"x":[],"size":0,"hash":"%B","path":"p"}],"launch":"p",)"
      R"("platform":"l","version":"v"})"));
  ASSERT_TRUE(served.has_value()) << served.error().to_string();
  // The keys come out in the writer's fixed order, not in the order served, and the absent "exec"
  // stays absent because it was read as false.
  EXPECT_EQ(serialize_manifest(*served),
            expand(R"({"version":"v","platform":"l","launch":"p","files":[{"path":"p","size":0,)"
                   R"("hash":"%B","chunks":[]}]})"));
}

// A game of 100,000 files reads back equal however it is read: copied, in place, and without the
// chunk lists (which are still checked).
TEST(ParseManifest, LargeManifestReadsBackEqualInEveryWay) {
  Manifest m{"7.1", "linux", "bin/game", {}, {}};
  for (int i = 0; i < 100'000; ++i) {
    const std::uint32_t size = 100 + static_cast<std::uint32_t>(i % 5000);
    m.files.push_back({"data/d" + std::to_string(i % 97) + "/f" + std::to_string(i) + ".bin", size,
                       i % 2 ? kHashA : kHashB, i % 10 == 0, {{kHashB, size, size / 2 + 1}}});
  }
  const std::string text = serialize_manifest(m);
  auto copied = parse_manifest(text);
  ASSERT_TRUE(copied) << copied.error().to_string();
  EXPECT_EQ(*copied, m);
  EXPECT_EQ(serialize_manifest(*copied), text);

  std::string buffer;
  buffer.reserve(text.size() + kParsePadding);
  buffer = text;
  ASSERT_GE(buffer.capacity(), text.size() + kParsePadding);
  auto in_place = parse_manifest_buffer(buffer);
  ASSERT_TRUE(in_place) << in_place.error().to_string();
  EXPECT_EQ(*in_place, m);

  auto light = parse_manifest_buffer(buffer, /*keep_chunks=*/false);
  ASSERT_TRUE(light) << light.error().to_string();
  Manifest expected = m;
  for (auto& file : expected.files) file.chunks.clear();
  EXPECT_EQ(*light, expected);

  // Chunks that are not kept are still checked.
  Manifest wrong = m;
  wrong.files[99'999].chunks[0].size += 1;
  auto refused = parse_manifest_buffer(serialize_manifest(wrong), /*keep_chunks=*/false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("files[99999].chunks: chunk sizes add up"))
      << refused.error().to_string();
}

TEST(InstalledRecord, WriteThenReadGivesAnEqualRecord) {
  TempDir dir;
  const auto game = dir / "game";
  const Manifest m = escaping_manifest();
  ASSERT_TRUE(write_installed(game, m).has_value());
  EXPECT_EQ(testing::read_file(installed_path(game)), serialize_manifest(m));
  EXPECT_EQ(read_installed(game), m);

  // A shorter record replaces a longer one completely.
  const Manifest small{"2", "p", "a", {}, {}};
  ASSERT_TRUE(write_installed(game, small).has_value());
  EXPECT_EQ(read_installed(game), small);
}

TEST(InstalledRecord, DamagedOrMissingReadsAsNoRecord) {
  TempDir dir;
  // Neither a missing game folder nor, on the next line, one without a record is an error: both
  // give an empty result.
  EXPECT_EQ(read_installed(dir / "nothing-here"), std::nullopt);
  EXPECT_EQ(read_installed(dir.path()), std::nullopt);
  const std::string valid = expand(kBaseDocument);
  // Covers an empty file, text that is not JSON, extra text at the end, a record cut off after 100
  // bytes, and sound JSON that the path rules refuse. The last one shows that a record from disk
  // gets the same checks as a served one.
  for (const std::string& text :
       {std::string(), std::string("{not json"), valid + "\ngarbage", valid.substr(0, 100),
        std::string(R"({"version":"1","platform":"p","launch":"/abs","files":[]})")}) {
    testing::write_file(installed_path(dir.path()), text);
    EXPECT_EQ(read_installed(dir.path()), std::nullopt) << text;
  }
  // White space at the end is allowed, unlike the garbage above. This also shows that the same
  // location gives a record again once the text is good.
  testing::write_file(installed_path(dir.path()), valid + " \r\n");
  EXPECT_EQ(read_installed(dir.path()), base_manifest());
  // A folder in place of the file.
  TempDir other;
  // Creates the last part of the path as a folder too, so there is something at that place but no
  // file to read.
  std::filesystem::create_directories(installed_path(other.path()));
  EXPECT_EQ(read_installed(other.path()), std::nullopt);
}

TEST(InstalledRecord, WriteErrorsAreTheSystemTextUnchanged) {
  TempDir dir;
  // The game folder is a file: `.wren` cannot be made inside it.
  testing::write_file(dir / "game", "x");
  // Provokes the same failure directly, because the wording depends on the system and cannot be
  // written into the test. The failed call leaves the file in place, so write_installed() meets
  // the same obstacle.
  auto expected = platform::create_dirs(engine_dir(dir / "game"));
  ASSERT_FALSE(expected.has_value());
  auto written = write_installed(dir / "game", base_manifest());
  ASSERT_FALSE(written.has_value());
  // Equal errors mean that write_installed() passes the failure on without adding context of its
  // own.
  EXPECT_EQ(written.error(), expected.error());

  // `installed.json` is a folder: the write fails with the system's text and nothing else.
  std::filesystem::create_directories(installed_path(dir / "g2"));
  written = write_installed(dir / "g2", base_manifest());
  ASSERT_FALSE(written.has_value());
  // A chain of one entry holds the system's text alone; added context would make it longer.
  EXPECT_EQ(written.error().chain().size(), 1u);
  EXPECT_EQ(written.error(), platform::File::create_truncate(installed_path(dir / "g2")).error());
}

TEST(ManifestLookups, FindPathsAndSums) {
  Manifest m = base_manifest();
  m.files.push_back({"bin/game", 9, kHashB, false, {}});  // a later entry with the same path

  EXPECT_EQ(find_file(m, "bin/game"), &m.files[0]);
  EXPECT_EQ(find_file(m, "data/a.pak"), &m.files[1]);
  EXPECT_EQ(find_file(m, "BIN/game"), nullptr);
  EXPECT_EQ(find_file(m, "bin\\game"), nullptr);

  const PathIndex index(m);
  EXPECT_EQ(index.find("bin/game"), &m.files[0]);
  EXPECT_EQ(index.find("data/a.pak"), &m.files[1]);
  EXPECT_EQ(index.find("./bin/game"), nullptr);
  // Paths in byte order (as publishers write them) are searched in the list itself.
  const Manifest sorted{"", "", "", {{"a", 0, "", false, {}},
                                     {"a/b", 0, "", false, {}},
                                     {"b.pak", 0, "", false, {}},
                                     {"c/d/e", 0, "", false, {}}}, {}};
  const PathIndex by_order(sorted);
  for (const auto& file : sorted.files) EXPECT_EQ(by_order.find(file.path), &file);
  for (const char* missing : {"", "a/a", "b", "c", "z"}) EXPECT_EQ(by_order.find(missing), nullptr);

  const std::vector<std::size_t> picks = {0, 2};
  EXPECT_EQ(total_size(m, picks), 14u);
  EXPECT_EQ(total_size(m, {}), 0u);
  Manifest big{
      "", "", "", {{"a", 1ull << 63, "", false, {}}, {"b", (1ull << 63) - 1, "", false, {}}}, {}};
  const std::vector<std::size_t> both = {0, 1};
  EXPECT_EQ(total_size(big, both), ~0ull);
}

TEST(ManifestLookups, PathsInsideTheGameFolder) {
  const std::filesystem::path game = "/data/game";
  EXPECT_EQ(engine_dir(game), "/data/game/.wren");
  EXPECT_EQ(installed_path(game), "/data/game/.wren/installed.json");
  EXPECT_EQ(marker_path(game), "/data/game/.wren/updating");
  EXPECT_EQ(staging_dir(game), "/data/game/.wren/staging");
  EXPECT_EQ(lock_path(game), "/data/game/.wren/lock");
  EXPECT_EQ(partial_dir(game), "/data/game/.wren/partial");
  EXPECT_EQ(release_signature_path(game), "/data/game/.wren/release.minisig");
  EXPECT_EQ(pending_signature_path(game), "/data/game/.wren/release.minisig.pending");
  EXPECT_EQ(draft_path(installed_path(game)), "/data/game/.wren/installed.json.new");
  EXPECT_EQ(draft_path(pending_signature_path(game)),
            "/data/game/.wren/release.minisig.pending.new");
  EXPECT_EQ(game_path(game, "bin/g\xc3\xa9me"), std::filesystem::path(u8"/data/game/bin/g\u00e9me"));
  Manifest m = base_manifest();
  EXPECT_EQ(launch_path(game, m), "/data/game/bin/game");
}

}  // namespace
}  // namespace wrenpatch
