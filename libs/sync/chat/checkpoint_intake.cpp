#include "sync/chat/checkpoint_intake.hpp"

#include <algorithm>

namespace tessarin::sync {

namespace {
// No announced length reserves more than a checkpoint ever reaches.
constexpr std::uint64_t reserve_limit = 256u * 1024 * 1024;
}  // namespace

void CheckpointBytes::expect(std::uint64_t total) {
  // The whole checkpoint in one buffer from the start: a 10 MB body then
  // costs no growing copies.
  if (total <= reserve_limit) bytes.reserve(static_cast<std::size_t>(total));
}

Result<void> CheckpointBytes::apply(std::uint64_t seq) {
  if (!import_) return fail("checkpoint bytes have no importer");
  return import_(bytes, seq);
}

}  // namespace tessarin::sync
