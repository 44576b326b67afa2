// `EventStream`: the asynchronous sequence of agent events a run returns,
// read to its end by one task. Dropping it stops the producer: a channel's
// sender sees its sends fail; a prepared list simply stops being read.
//
// One reader; not for concurrent use.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/runtime/channel.hpp"
#include "base/runtime/runtime.hpp"
#include "doc/records/agent_event.hpp"

namespace tessarin::harness {

using doc::AgentEvent;

class EventStream {
public:
  virtual ~EventStream() = default;
  // The next event; nullopt once the turn's events are over.
  virtual rt::Awaitable<std::optional<AgentEvent>> next() = 0;
};

using EventStreamPtr = std::unique_ptr<EventStream>;

// Every event of `events`, at once.
EventStreamPtr stream_of(std::vector<AgentEvent> events);
// What a task sends into the channel, until it drops its sender.
EventStreamPtr stream_from(rt::Receiver<AgentEvent> receiver);

// Reads a stream to its end (tests and simple callers).
rt::Awaitable<std::vector<AgentEvent>> collect(EventStream& stream);

}  // namespace tessarin::harness
