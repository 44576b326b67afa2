// The checkout change-request watch: its params (a checkout folder and
// optionally the branch to watch instead of the current one) and its item,
// the branch's pull request or null, with the time of the answer.
#pragma once

#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "doc/registry/pull_requests.hpp"
#include "proto/utc_time.hpp"

namespace tessarin::api {

struct CheckoutChangeRequestParams {
  std::string cwd;
  std::optional<std::string> branch;
};
TESSARIN_JSON_RECORD(CheckoutChangeRequestParams, "P",
  (cwd, "cwd", required),
  (branch, "branch", default_absent));

struct CheckoutChangeRequestItem {
  std::string checkout_id;
  std::string device_id;
  std::string cwd;
  std::string branch;
  std::optional<registry::ChangeRequestSummary> change_request;  // null when the branch has none
  proto::UtcTime updated_at;
  // Equal items but for the time: a watch emits only on such a change.
  bool same_answer(const CheckoutChangeRequestItem& other) const {
    return checkout_id == other.checkout_id && device_id == other.device_id && cwd == other.cwd &&
           branch == other.branch && change_request == other.change_request;
  }
};
TESSARIN_JSON_RECORD(CheckoutChangeRequestItem, "CheckoutChangeRequestItem",
  (checkout_id, "checkoutId", required),
  (device_id, "deviceId", required),
  (cwd, "cwd", required),
  (branch, "branch", required),
  (change_request, "changeRequest", optional, write_null),
  (updated_at, "updatedAt", required));

}  // namespace tessarin::api
