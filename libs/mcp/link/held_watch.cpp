/*
 * Keeps the newest item of a stream in a slot shared by the watch and the task that reads the
 * stream. The task owns the stream and its own reference to the slot, so the slot stays valid for
 * it even after the watch is gone.
 */
#include "mcp/link/held_watch.hpp"

#include <utility>

namespace tessarin::mcp {

namespace {

rt::Awaitable<void> take_items(std::unique_ptr<rpc::CallStream> stream, std::shared_ptr<HeldWatch::Slot> slot) {
  for (;;) {
    auto step = co_await stream->next();
    // Taken after the wait, so latest() is not blocked while no item is coming.
    std::lock_guard lock(slot->mutex);
    if (!step || !*step) {
      slot->latest.reset();
      break;
    }
    slot->latest = std::move(**step);
  }
}

}  // namespace

HeldWatch::HeldWatch(const rt::Executor& executor, std::unique_ptr<rpc::CallStream> stream, json::Value first,
                     std::uint64_t opened_at)
    : slot_(std::make_shared<Slot>()), opened_at_(opened_at) {
  slot_->latest = std::move(first);
  auto task = rt::spawn(executor, take_items(std::move(stream), slot_));
  task_ = task.abort_handle();
}

HeldWatch::~HeldWatch() { task_.abort(); }

std::optional<json::Value> HeldWatch::latest() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->latest;
}

}  // namespace tessarin::mcp
