// libFuzzer target for the delta index reader. Any input must be read or refused without a crash
// or sanitizer report. An accepted input is the writer's exact form (deltas in order, reserved
// fields zero, nothing after the bases), so writing it back gives the same bytes; every delta must
// be found by its target, with its bases inside the base list and none of them its target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "delta_index.hpp"
#include "store_limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wrenpatch;
  using namespace wrenpatch::detail;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_delta_index(input);
  if (!parsed) return 0;
  if (serialize_delta_index(*parsed) != input) std::abort();
  for (const DeltaEntry& delta : parsed->deltas) {
    if (parsed->find(delta.target) != &delta) std::abort();
    if (delta.base_count == 0 || delta.base_count > store_limits::kMaxDeltaBases) std::abort();
    if (std::uint64_t{delta.first_base} + delta.base_count > parsed->bases.size()) std::abort();
    for (const Digest& base : parsed->bases_of(delta)) {
      if (base == delta.target) std::abort();
    }
  }
  return 0;
}
