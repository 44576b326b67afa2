// Reasoning deltas and the subagent threads of a Codex session.
//
// `ReasoningStream` turns the reasoning deltas of one thread into
// `reasoningDelta` events with a blank line between separate parts.
// `SubagentTracker` knows which tool call launched each subagent thread,
// translates the session's items (`tracked_item_events`) and the
// notifications of subagent threads (`handle`) into events, wraps a bound
// thread's events as `subagent` events of its launching call, and holds the
// events of threads not yet bound in a backlog of at most 4 MiB.
//
// Plain records owned by the session task; not for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "doc/records/agent_event.hpp"
#include "harness/codex/recent_ids.hpp"

namespace tessarin::harness::codex {

struct ReasoningKey {
  std::string item_id;
  bool summary = false;
  std::uint64_t index = 0;
  friend bool operator==(const ReasoningKey&, const ReasoningKey&) = default;
};

struct ReasoningStream {
  std::optional<ReasoningKey> current;
  std::optional<std::pair<std::string, std::uint64_t>> summary_part;
  std::uint64_t trailing_newlines = 0;

  std::vector<doc::AgentEvent> events(std::string_view method, const json::Value& params);
};

inline constexpr std::uint64_t backlog_limit_bytes = 4u * 1024u * 1024u;

struct SubagentThread {
  RecentIds completed_items{256};
  RecentIds finished_turns{256};
  ReasoningStream reasoning;
  std::optional<std::string> last_error;
  std::set<std::string, std::less<>> streamed;
  bool done = false;
};

class SubagentTracker {
public:
  // `clock` (which must outlive the tracker) dates the turn outcomes.
  SubagentTracker(std::string own_thread, const rt::Clock& clock)
      : own_thread_(std::move(own_thread)), clock_(&clock) {}

  // The events of one notification of a subagent thread, to send now.
  std::vector<doc::AgentEvent> handle(const std::string& thread_id, std::string_view method, const json::Value& params);
  // The events of one item of the session's thread; binds the threads a
  // launch names and releases their backlogs after the item's own events.
  std::vector<doc::AgentEvent> tracked_item_events(bool completed, const json::Value& item);

  const std::string& own_thread() const { return own_thread_; }
  std::optional<std::string> parent_of(std::string_view thread) const;
  std::uint64_t backlog_bytes() const { return backlog_bytes_; }
  std::size_t backlog_len() const;

private:
  struct Held {
    std::vector<doc::AgentEvent> events;
    std::uint64_t bytes = 0;
  };
  std::vector<doc::AgentEvent> deliver(const std::string& thread_id, std::vector<doc::AgentEvent> events);
  std::vector<doc::AgentEvent> item_rule(SubagentThread& thread, const json::Value& item, bool completed);
  std::vector<doc::AgentEvent> turn_end(SubagentThread& thread, const std::string& thread_id, std::string_view method,
                                        const json::Value& params);

  std::string own_thread_;
  const rt::Clock* clock_;
  std::map<std::string, std::string, std::less<>> parents_;
  std::map<std::string, SubagentThread, std::less<>> threads_;
  std::map<std::string, Held, std::less<>> backlog_;
  std::uint64_t backlog_bytes_ = 0;
  bool warned_ = false;
  std::set<std::string, std::less<>> seen_calls_;
  std::set<std::string, std::less<>> seen_results_;
};

}  // namespace tessarin::harness::codex
