// A watch stream the bridge keeps open after its first item, so that a tool
// that reads the same state again needs no trip to the engine: the engine
// sends every change on the stream, and the last item is the current state.
// A task of its own takes the items as they come (the connection never
// waits for a reader) and keeps the last one; when the stream ends or fails
// the watch holds nothing, and the next read opens a new stream.
//
// Safe for concurrent use; destroying the watch ends its task, which
// cancels the stream on the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/json/value.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "rpc/client.hpp"

namespace tessarin::mcp {

class HeldWatch {
public:
  // Takes over `stream`, whose first item was `first`. `opened_at` is the
  // owner's count of finished requests when the stream was asked for.
  HeldWatch(const rt::Executor& executor, std::unique_ptr<rpc::CallStream> stream, json::Value first,
            std::uint64_t opened_at);
  ~HeldWatch();
  HeldWatch(const HeldWatch&) = delete;
  HeldWatch& operator=(const HeldWatch&) = delete;

  // The last item while the stream is open; nullopt once it ended.
  std::optional<json::Value> latest() const;
  std::uint64_t opened_at() const noexcept { return opened_at_; }

  struct Slot {
    mutable std::mutex mutex;
    std::optional<json::Value> latest;  // guarded by mutex; empty once the stream ended
  };

private:
  std::shared_ptr<Slot> slot_;
  rt::AbortHandle task_;
  std::uint64_t opened_at_;
};

}  // namespace tessarin::mcp
