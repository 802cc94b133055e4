// Versions, the release document and the choice of platform entry.
#include "launcher_updater/release_document.hpp"

#include <gtest/gtest.h>

#include "launcher_updater/semver.hpp"

namespace launcher::updater {
namespace {

TEST(SemVer, ParsesTheStrictGrammar) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Some pairs differ in one rule only. A leading zero is allowed in build metadata (+001) but not
  // in a numeric pre-release part (-01) or in the three main numbers. Each number must fit in 64
  // bits: 18446744073709551615 is the largest that does, and one more is refused instead of
  // wrapping round to 0. A leading v is refused as well, so callers must strip it first.
  const Case cases[] = {
      {"1.0.0", true},
      {"0.0.0", true},
      {"10.20.30", true},
      {"1.0.0-beta", true},
      {"1.0.0-rc.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x-y.7.z.92", true},
      {"1.0.0+20130313144700", true},
      {"1.0.0-beta+exp.sha.5114f85", true},
      {"1.0.0+001", true},
      {"1.0", false},
      {"1", false},
      {"1.0.0.0", false},
      {"01.0.0", false},
      {"1.00.0", false},
      {"1.0.0-01", false},
      {"1.0.0-", false},
      {"1.0.0+", false},
      {"1.0.0-a..b", false},
      {"1.0.0-a_b", false},
      {" 1.0.0", false},
      {"1.0.0 ", false},
      {"v1.0.0", false},
      {"", false},
      {"18446744073709551616.0.0", false},
      {"18446744073709551615.0.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_semver(c.text).has_value(), c.valid) << c.text;
  }
  // Printing gives back the pre-release and build parts unchanged.
  EXPECT_EQ(parse_semver("1.0.0-beta.2+build.7")->to_string(), "1.0.0-beta.2+build.7");
}

TEST(SemVer, PrecedenceFollowsTheRules) {
  // Each version ranks strictly below the next.
  const char* ordered[] = {
      "0.9.9",      "1.0.0-0",      "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
      "1.0.1",      "1.1.0",        "1.10.0",        "2.0.0"};
  // Compares neighbours in both directions, which also catches a comparison that isn't
  // antisymmetric. The list covers the less obvious rules: beta.2 ranks below beta.11 because
  // numeric parts compare as numbers, alpha.1 ranks below alpha.beta because numbers rank below
  // words, and 1.0.0 ranks above all its pre-releases.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = *parse_semver(ordered[i]);
    auto b = *parse_semver(ordered[i + 1]);
    EXPECT_TRUE(precedence(a, b) < 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(precedence(b, a) > 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata plays no part in precedence, but in equality.
  auto plain = *parse_semver("1.0.0");
  auto built = *parse_semver("1.0.0+linux.7");
  // Precedence and equality disagree here by design, so code that asks whether two versions rank
  // the same must not use == for it.
  EXPECT_TRUE(precedence(plain, built) == 0);
  EXPECT_NE(plain, built);
}

// Removes every leading lower-case v, not just one, and leaves a capital V alone.
TEST(SemVer, StripsLeadingVs) {
  EXPECT_EQ(strip_v("v1.2.0"), "1.2.0");
  EXPECT_EQ(strip_v("vvv1.2.0"), "1.2.0");
  EXPECT_EQ(strip_v("1.2.0"), "1.2.0");
  EXPECT_EQ(strip_v("V1.2.0"), "V1.2.0");
}

// Any text will do as a signature in these tests: reading the document and choosing an entry pass
// it on without verifying it.
constexpr const char* kSig = "c2ln";
// Operating system, architecture and bundle kind, the three parts that are joined with hyphens to
// make a platform key.
const Target kWindows{"windows", "x86_64", "nsis"};
const Target kLinux{"linux", "x86_64", "appimage"};

TEST(ReleaseDocument, ReadsValidDocuments) {
  struct Case {
    const char* body;
    const char* version;
  };
  // What the reader puts up with: `name` in place of `version`, null for optional fields, unknown
  // fields even when repeated, and small t and z in dates. 2024-02-29 exists because 2024 is a
  // leap year, and second 60 is allowed as a leap second. A document with neither a URL nor
  // platforms is also read; its lack shows only when an entry is chosen.
  const Case cases[] = {
      {R"({"version":"1.0.1","url":"https://h/a.exe","signature":"c2ln"})", "1.0.1"},
      {R"({"name":"v1.0.1","url":"https://h/a.exe","signature":"c2ln"})", "1.0.1"},
      {R"({"version":"vv2.0.0-beta.1+7","notes":null,"pub_date":null,"platforms":null,
           "url":"https://h/a","signature":"c2ln"})",
       "2.0.0-beta.1+7"},
      {R"({"version":"1.0.1","notes":"n","pub_date":"2024-02-29T23:59:60.123+05:30",
           "platforms":{"x":{"url":"https://h/x","signature":"s","extra":1}},"unknown":[{"version":1}],
           "unknown":2})",
       "1.0.1"},
      {R"({"version":"1.0.1","pub_date":"2020-01-01t00:00:00z"})", "1.0.1"},
      {R"({"version":"1.0.1","pub_date":"2020-01-01T00:00:00-00:00"})", "1.0.1"},
  };
  for (const auto& c : cases) {
    auto doc = parse_release_document(c.body);
    ASSERT_TRUE(doc) << c.body << ": " << doc.error().to_string();
    // The version text is kept without its leading v: vv2.0.0-beta.1+7 becomes 2.0.0-beta.1+7.
    EXPECT_EQ(doc->version_text, c.version) << c.body;
  }
}

TEST(ReleaseDocument, RefusesBadDocumentsWithAReason) {
  struct Case {
    const char* body;
    const char* error;
  };
  // `name` and `version` are one field under two names, so having both is a duplicate in either
  // order, and the message says `version` each time. Known fields may not repeat, even with equal
  // values. Dates need a real calendar day, a capital or small T rather than a space, an offset,
  // and an hour below 24. Errors inside an entry name its platform.
  const Case cases[] = {
      {R"({"version":"1.0.1","name":"1.0.1"})", "duplicate field `version`"},
      {R"({"name":"1.0.1","version":"1.0.1"})", "duplicate field `version`"},
      {R"({"version":"1.0.1","version":"1.0.2"})", "duplicate field `version`"},
      {R"({"version":"1.0.1","notes":"a","notes":"b"})", "duplicate field `notes`"},
      {R"({"version":"1.0.1","platforms":{"a":{"url":"https://h","signature":"s"},
           "a":{"url":"https://h","signature":"s"}}})",
       "duplicate platform `a`"},
      {R"({"version":"1.0.1","platforms":{"a":{"url":"https://h","url":"https://h",
           "signature":"s"}}})",
       "platform `a`: duplicate field `url`"},
      {R"({"notes":"x"})", "missing field `version`"},
      {R"({"version":1})", "`version` is not a string"},
      {R"({"version":"1.0"})", "invalid version \"1.0\""},
      {R"({"version":"x1.0.0"})", "invalid version \"x1.0.0\""},
      {R"({"version":"1.0.1","pub_date":"2024-02-30T00:00:00Z"})",
       "`pub_date` is not an RFC 3339 date-time: \"2024-02-30T00:00:00Z\""},
      {R"({"version":"1.0.1","pub_date":"2024-01-01"})",
       "`pub_date` is not an RFC 3339 date-time: \"2024-01-01\""},
      {R"({"version":"1.0.1","pub_date":"2024-01-01T10:00:00"})",
       "`pub_date` is not an RFC 3339 date-time: \"2024-01-01T10:00:00\""},
      {R"({"version":"1.0.1","pub_date":"2024-01-01 10:00:00Z"})",
       "`pub_date` is not an RFC 3339 date-time: \"2024-01-01 10:00:00Z\""},
      {R"({"version":"1.0.1","pub_date":"2024-01-01T24:00:00+01:00"})",
       "`pub_date` is not an RFC 3339 date-time: \"2024-01-01T24:00:00+01:00\""},
      {R"({"version":"1.0.1","pub_date":5})", "`pub_date` is not a string"},
      {R"({"version":"1.0.1","url":"not a url","signature":"s"})",
       "`url` is not a valid URL: \"not a url\""},
      {R"({"version":"1.0.1","platforms":{"a":{"url":"/relative","signature":"s"}}})",
       "platform `a`: `url` is not a valid URL: \"/relative\""},
      {R"({"version":"1.0.1","platforms":{"a":{"signature":"s"}}})", "platform `a` has no `url`"},
      {R"({"version":"1.0.1","platforms":{"a":{"url":"https://h"}}})",
       "platform `a` has no `signature`"},
      {R"({"version":"1.0.1","platforms":[]})", "`platforms` is not an object"},
      {R"(["1.0.1"])", "the document is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto doc = parse_release_document(c.body);
    ASSERT_FALSE(doc) << c.body;
    EXPECT_EQ(doc.error().to_string(), c.error) << c.body;
  }
  // The bodies are a missing closing brace, text after the document, a NUL after it, and 100
  // brackets that are never closed. The length of 20 is needed for the third: the JSON has 19
  // characters, and without an explicit length the string would end before the NUL.
  for (std::string body :
       {std::string(R"({"version":"1.0.1")"), std::string("{\"version\":\"1.0.1\"}x"),
        std::string("{\"version\":\"1.0.1\"}\0", 20), std::string(100, '[')}) {
    auto doc = parse_release_document(body);
    ASSERT_FALSE(doc) << body;
    EXPECT_TRUE(doc.error().to_string().starts_with("not valid JSON") ||
                doc.error().to_string() == "the document contains a NUL byte")
        << doc.error().to_string();
  }
}

TEST(ReleaseDocument, PlatformKeysInOrder) {
  // The order is the order of preference: the key with the bundle kind comes first, then the
  // general one.
  EXPECT_EQ(platform_keys(kWindows),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(platform_keys(kLinux),
            (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));

  // Builds one member of the `platforms` object as text. Nothing is escaped, so keys and URLs must
  // not contain quotes or backslashes.
  auto entry = [](const char* key, const char* url) {
    return std::string("\"") + key + "\":{\"url\":\"" + url + "\",\"signature\":\"" + kSig + "\"}";
  };
  struct Case {
    std::string platforms;
    const char* chosen;  // nullptr: no entry for this build
  };
  // The first two cases hold the same entries in opposite order, which shows that the preference
  // comes from the key and not from the position in the document. An entry for another bundle kind
  // (msi) or another system is no substitute. The last case gives an empty `platforms` object,
  // which still counts as present, so the top-level URL isn't used there either.
  const Case cases[] = {
      {entry("windows-x86_64-nsis", "https://h/nsis") + "," +
           entry("windows-x86_64", "https://h/plain"),
       "https://h/nsis"},
      {entry("windows-x86_64", "https://h/plain") + "," +
           entry("windows-x86_64-nsis", "https://h/nsis"),
       "https://h/nsis"},
      {entry("windows-x86_64", "https://h/plain"), "https://h/plain"},
      {entry("windows-x86_64-nsis", "https://h/nsis"), "https://h/nsis"},
      {entry("windows-x86_64-msi", "https://h/msi") + "," + entry("linux-x86_64", "https://h/l"),
       nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // The top-level url is not used when platforms is present.
    std::string body = R"({"version":"1.0.1","url":"https://h/top","signature":"s","platforms":{)" +
                       c.platforms + "}}";
    auto doc = parse_release_document(body);
    ASSERT_TRUE(doc) << body;
    auto chosen = select_platform(*doc, kWindows);
    // A missing entry is an error of the choice, not of the document, which has already been read
    // successfully at this point.
    if (c.chosen == nullptr) {
      ASSERT_FALSE(chosen) << body;
      EXPECT_EQ(chosen.error().to_string(),
                "the release offers no download for platform `windows-x86_64-nsis` or "
                "`windows-x86_64`");
    } else {
      ASSERT_TRUE(chosen) << body;
      EXPECT_EQ(chosen->url, c.chosen) << body;
      EXPECT_EQ(chosen->signature, kSig);
    }
  }
}

TEST(ReleaseDocument, AnUnusedTopLevelUrlDoesNotMatter) {
  // With a platforms map, whatever the single-platform pair holds is not read.
  for (const char* top : {R"("url":"not a url")", R"("url":"")", R"("url":42,"signature":7)",
                          R"("url":"/relative","signature":null)"}) {
    std::string body = std::string(R"({"version":"1.0.1",)") + top +
                       R"(,"platforms":{"linux-x86_64":{"url":"https://h/l","signature":"s"}}})";
    auto doc = parse_release_document(body);
    ASSERT_TRUE(doc) << body << ": " << doc.error().to_string();
    // The unused URL is left empty rather than stored, so later code can't pick it up by mistake.
    EXPECT_FALSE(doc->url);
    auto chosen = select_platform(*doc, kLinux);
    ASSERT_TRUE(chosen) << body;
    EXPECT_EQ(*chosen, (PlatformEntry{"https://h/l", "s"}));
  }
  // Without one (or with a null one) the pair is the download and must be valid.
  for (const char* platforms : {"", R"(,"platforms":null)"}) {
    // A null `platforms` is treated like an absent one, so the bad URL is an error as soon as the
    // document is read.
    std::string body =
        std::string(R"({"version":"1.0.1","url":"not a url","signature":"s")") + platforms + "}";
    auto doc = parse_release_document(body);
    ASSERT_FALSE(doc) << body;
    EXPECT_EQ(doc.error().to_string(), "`url` is not a valid URL: \"not a url\"");
  }
}

TEST(ReleaseDocument, SinglePlatformForm) {
  auto full =
      parse_release_document(R"({"version":"1.0.1","url":"https://h/a","signature":"c2ln"})");
  ASSERT_TRUE(full);
  // This form names no platform, so the pair is handed out as it is, without a look at the
  // target's keys.
  auto chosen = select_platform(*full, kLinux);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (PlatformEntry{"https://h/a", "c2ln"}));

  // A missing half of the pair is reported only when the entry is chosen; reading succeeds. Inside
  // `platforms` it is stricter: an entry without a URL or signature makes the whole document
  // unreadable.
  auto unsigned_doc = parse_release_document(R"({"version":"1.0.1","url":"https://h/a"})");
  ASSERT_TRUE(unsigned_doc);
  EXPECT_EQ(select_platform(*unsigned_doc, kLinux).error().to_string(),
            "the release document has no `signature`");
  auto no_url = parse_release_document(R"({"version":"1.0.1","signature":"c2ln"})");
  ASSERT_TRUE(no_url);
  EXPECT_EQ(select_platform(*no_url, kLinux).error().to_string(),
            "the release document has no `url`");
}

}  // namespace
}  // namespace launcher::updater
