// The replies of `Mutate`: {"ok": true} for every operation (`OkReply`),
// with the machine and folder of a Cloud chat for a createChat that starts
// one, and the account's sidebar preferences after a sidebar change.
//
// Plain values, safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace tessarin::api {

// A createChat's reply; a Cloud chat's names the machine it runs on and the
// folder it runs in.
struct CreatedChatReply {
  bool ok = true;
  std::optional<std::string> device_id;
  std::optional<std::string> cwd;
  friend bool operator==(const CreatedChatReply&, const CreatedChatReply&) = default;
};
TESSARIN_JSON_RECORD(CreatedChatReply, "CreatedChatReply",
  (ok, "ok", defaulted),
  (device_id, "deviceId", default_absent),
  (cwd, "cwd", default_absent));

}  // namespace tessarin::api
