// libFuzzer target for the manifest reader. Any input must be parsed or refused without a crash or
// sanitizer report. An accepted input must also be valid JSON to a second, independent reader, and
// must survive a round trip through the writer: the written text parses to an equal manifest and
// writes back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "wrenpatch/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = wrenpatch::parse_manifest(input);
  if (!parsed) return 0;
  try {
    (void)nlohmann::json::parse(input.begin(), input.end());
  } catch (const nlohmann::json::out_of_range&) {
    // A number beyond a double's range (say 1e400) is still valid JSON; that reader just cannot
    // hold it.
  } catch (...) {
    std::abort();
  }
  const std::string written = wrenpatch::serialize_manifest(*parsed);
  const auto again = wrenpatch::parse_manifest(written);
  if (!again || *again != *parsed) std::abort();
  if (wrenpatch::serialize_manifest(*again) != written) std::abort();
  return 0;
}
