// `ForkSideChat`: a new chat whose transcript starts with its source chat's
// conversation up to the last completed answer, then a fork marker, and
// whose registry row names its parent. Repeating a call (also one cut off
// midway) copies no message twice and adds one marker: messages are matched
// by id, and the row, written last, makes a repeat answer at once.
//
// A coroutine over the document host and the registry replica; the
// document work runs on the blocking pool. Its arm is registered once by
// the engine's open.
#pragma once

#include <memory>

#include "api/chats/chat_scoped_params.hpp"
#include "api/watch_items/registry_rows.hpp"
#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::dochost {

inline constexpr std::string_view fork_marker_prefix = "fork:";

rt::Awaitable<Result<api::ChatRowReply>> fork_side_chat(std::shared_ptr<DocHost> host,
                                                        std::shared_ptr<workspace::WorkspaceHost> registry,
                                                        api::ForkParams params);

// None for the registry: `ForkSideChat` fails ("workspace host not wired").
Result<void> register_fork_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<DocHost> host,
                                   std::shared_ptr<workspace::WorkspaceHost> registry);

}  // namespace tessarin::engine::dochost
