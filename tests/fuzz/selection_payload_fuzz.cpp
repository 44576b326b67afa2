// Feeds arbitrary bytes to the clipboard payload parser. Whatever the input,
// nothing may crash, read out of bounds or allocate for a count the bytes
// cannot hold; a payload that parses must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "selection-owner/payload.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto payload = tessarin::selection_owner::parse_payload(bytes);
  if (!payload) {
    check(!payload.error().empty());
    return 0;
  }
  check(!payload->targets.empty());
  // Every target takes at least twelve bytes of the input.
  check(payload->targets.size() <= size / tessarin::selection_owner::smallest_target_record);
  check(tessarin::selection_owner::encode_payload(*payload) == bytes);
  return 0;
}
