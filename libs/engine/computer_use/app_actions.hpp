// The request of an app action (click, scroll, set a value, type, press a
// key, an element's secondary action, by element number or by a point of
// the app's latest picture), checked before anything else. This system has
// no app back end, so a well-formed request then ends with `Unsupported`;
// the checks and their texts still come first.
//
// Pure.
#pragma once

#include <cstdint>
#include <optional>

#include "api/computer_use/computer_use_params.hpp"
#include "engine/computer_use/desktop_command.hpp"

namespace tessarin::engine::computer_use {

// An element number: a non-negative integer, or a text of one (trimmed, an
// optional "+"); nothing when absent.
Checked<std::optional<std::uint64_t>> read_element_index(const std::optional<json::Value>& value);

// The description of the checked action's kind and fields, or the refusal.
Checked<void> check_app_action(const api::AppActionRequest& request);

}  // namespace tessarin::engine::computer_use
