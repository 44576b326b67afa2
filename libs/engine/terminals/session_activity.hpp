// The session activity tracker's terminal side: every 10 s each chat's
// terminal activity goes into its session record, and the records' turn
// start times go back to the terminals, so that done and error reports not
// newer than the chat's current turn leave its entry.
//
// One task, spawned by the terminals' declaration, ended at its stop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/clock.hpp"
#include "engine/terminals/terminals.hpp"

namespace tessarin::engine::terminals {

inline constexpr auto session_activity_period = std::chrono::seconds(10);

// One pass: the list into the records, the records' times into the terminals.
void track_session_activity(Terminals& terminals, const SessionActivitySink& sink);

// Every 10 s, until the terminals are gone.
rt::Awaitable<void> session_activity_loop(std::weak_ptr<Terminals> terminals, SessionActivitySink sink,
                                          const rt::Clock& clock);

}  // namespace tessarin::engine::terminals
