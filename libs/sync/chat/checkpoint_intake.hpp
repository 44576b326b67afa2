// Where a checkpoint download puts its bytes as they arrive, so that the
// chat's sink can read them on the way (ChatSyncSink::checkpoint_intake)
// rather than after the last one: a checkpoint runs to megabytes.
//
// One download at a time fills an intake. expect(), take() and restart()
// run on the HTTP client's strand while the transfer lives, so they are
// short; apply() runs once, on the blocking pool, after the download ended.
// Shared between the download and the session, which may each end first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tessarin::sync {

// Runs a job on another thread (the blocking pool), in any order.
using Offload = std::function<void(std::function<void()>)>;

class CheckpointIntake {
public:
  virtual ~CheckpointIntake() = default;
  // Where the intake may do work of its own beside the download (without
  // this call it does it all in take() and apply()).
  virtual void offload(Offload offload) { (void)offload; }
  // The whole checkpoint's length, when the server announced it.
  virtual void expect(std::uint64_t total) { (void)total; }
  // The next bytes, in order.
  virtual void take(std::string_view piece) = 0;
  // The download starts again from the first byte: what came so far goes.
  virtual void restart() = 0;
  // Imports the checkpoint taken whole, which covers rows up to `seq`.
  virtual Result<void> apply(std::uint64_t seq) = 0;
};

// The bytes kept as they came, imported whole by `import` (none: kept
// only, for whoever reads `bytes`).
class CheckpointBytes final : public CheckpointIntake {
public:
  using Import = std::function<Result<void>(std::string_view bytes, std::uint64_t seq)>;
  explicit CheckpointBytes(Import import = {}) : import_(std::move(import)) {}

  void expect(std::uint64_t total) override;
  void take(std::string_view piece) override { bytes.append(piece); }
  void restart() override { bytes.clear(); }
  Result<void> apply(std::uint64_t seq) override;

  std::string bytes;

private:
  Import import_;
};

}  // namespace tessarin::sync
