// The download of a chat room's checkpoint: one GET of
// "{base}/chat2/{room}/checkpoint" that survives dropped connections by
// resuming with a byte range, starts again from 0 when the room replaced
// its checkpoint meanwhile (the "x-chat2-checkpoint-seq" header changed, or
// a 206 that does not start where asked), and gives up after four attempts.
// No download holds more than the checkpoint size the room announced.
//
// A fetch runs inside the awaiting task; dropping it cancels the transfer.
// The fetcher itself is a plain value, usable from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/http/client.hpp"
#include "rpc/device_room/access_token.hpp"
#include "sync/chat/checkpoint_intake.hpp"
#include "sync/budget/budget.hpp"

namespace tessarin::sync {

struct CheckpointFetcher {
  static constexpr int attempt_limit = 4;

  std::string base;
  std::string chat_id;
  std::shared_ptr<rpc::device_room::AccessTokenSource> tokens;
  http::Client* client = nullptr;
  Budget* budget = nullptr;  // none: the process's
  bool heavy = false;

  std::string url() const;
  // Downloads the checkpoint into `into`, at most `max_bytes` of it (the
  // state frame's checkpointSize); a fresh start from 0 restarts `into`.
  // Or a protocol error: "no checkpoint", "checkpoint range beyond end",
  // "checkpoint HTTP N", "checkpoint exceeds N bytes", "checkpoint fetch
  // exhausted resume attempts[: last error]".
  rt::Awaitable<Result<void>> fetch_into(std::uint64_t max_bytes, std::shared_ptr<CheckpointIntake> into) const;
  // The same, its bytes kept whole.
  rt::Awaitable<Result<std::string>> fetch(std::uint64_t max_bytes) const;
};

}  // namespace tessarin::sync
