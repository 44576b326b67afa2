// The three tasks every open chat has: the change loop, which reacts to
// each change of the chat's document (the command drain, the queued
// delivery, and one second after the first change of a burst the settle
// work, the save and an eviction pass, which runs as a task of its own so
// that a long save holds up no command); the control drain loop beside it,
// which takes Stop requests and answers at once even while the change loop
// waits inside a long drain; and the view loop, which refreshes the
// window's views after each change, so that a change shows at once, not
// after the drain and delivery of the change before it.
//
// All hold only weak references to the host and the chat between steps,
// so none keeps a closed chat open; they end when the chat is gone, its
// change channel closes, or the host shuts down (its token cut short any
// wait). Blocking steps run on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/runtime/runtime.hpp"
#include "base/runtime/watch.hpp"

namespace tessarin::engine::dochost {

class DocHost;
class OpenChat;

// The settle delay: the settle work runs this long after the first change
// that found no settle pending, so a stream of changes settles about once a
// second.
inline constexpr std::chrono::seconds chat_settle_delay{1};

rt::Awaitable<void> chat_change_loop(std::weak_ptr<DocHost> host, std::weak_ptr<OpenChat> chat,
                                     rt::WatchReceiver<std::uint64_t> changes);

rt::Awaitable<void> control_drain_loop(std::weak_ptr<DocHost> host, std::weak_ptr<OpenChat> chat,
                                       rt::WatchReceiver<std::uint64_t> changes);

rt::Awaitable<void> view_refresh_loop(std::weak_ptr<DocHost> host, std::weak_ptr<OpenChat> chat,
                                      rt::WatchReceiver<std::uint64_t> changes);

}  // namespace tessarin::engine::dochost
