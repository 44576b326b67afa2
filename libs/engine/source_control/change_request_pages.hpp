// ListChangeRequestPage: a page of a repository's change requests, from the
// disk cache when the caller accepts it, else from the request cache or a
// GitHub search, and then kept on disk under the signed-in GitHub account.
//
// A coroutine over the shared `SourceControl`; any number run at once.
#pragma once

#include <expected>

#include "api/change_requests/change_request_page.hpp"
#include "api/change_requests/change_request_params.hpp"
#include "base/runtime/task.hpp"
#include "engine/source_control/source_control.hpp"
#include "engine/source_control/source_control_error.hpp"

namespace tessarin::engine::source_control {

inline constexpr std::string_view change_request_store_log_target = "tessarin_engine::change_request_store";

// "list:" + lower-cased repository + ":" + filter + ":" + state + ":" + cursor.
std::string list_cache_key(const api::ListChangeRequestPageParams& params);

// The stored page as the call's state sees it; none when an item does not read.
std::optional<api::ChangeRequestPage> page_from_store(const CachedChangeRequestPage& stored,
                                                      api::ChangeRequestStateFilter state);

// What the disk cache keeps of a page; none when an item cannot be written.
std::optional<ChangeRequestPageWrite> page_to_store(const api::ChangeRequestPage& page, std::string account,
                                                    std::string repository, std::string filter, std::int64_t now_ms);

rt::Awaitable<std::expected<api::ChangeRequestPage, SourceControlError>> list_change_request_page(
    SourceControl& source_control, api::ListChangeRequestPageParams params);

}  // namespace tessarin::engine::source_control
