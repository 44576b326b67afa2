// The params of `SetCommitCredit`: the flag to store.
#pragma once

#include "base/json/record.hpp"

namespace tessarin::api {

struct CommitCreditParams {
  bool enabled = false;
  friend bool operator==(const CommitCreditParams&, const CommitCreditParams&) = default;
};
TESSARIN_JSON_RECORD(CommitCreditParams, "CommitCreditParams", (enabled, "enabled", required));

}  // namespace tessarin::api
