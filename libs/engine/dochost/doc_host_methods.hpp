// The methods the chat document host answers: `WatchDocMessages` (the
// window follows a chat's transcript; with `openingTail` the newest part of
// it comes first) and `FocusChat` (the user is looking at the chat).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/dochost/doc_host.hpp"

namespace tessarin::engine::dochost {

// Registers a watcher as a viewer of a chat for the stream's whole life
// (the checkout diffs keep an archived chat followed while it is viewed);
// the guard it returns is dropped when the stream ends. The checkout diffs
// bind it through a graph::LateLink<AddViewer>; unbound, nobody counts.
using AddViewer = std::function<std::shared_ptr<void>(std::string_view chat_id)>;

Result<void> register_doc_host_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<DocHost> host,
                                       AddViewer add_viewer = {});

}  // namespace tessarin::engine::dochost
