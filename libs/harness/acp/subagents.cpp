#include "harness/acp/subagents.hpp"

#include "base/fs/read_file.hpp"
#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/task.hpp"
#include "base/text/unicode.hpp"
#include "harness/acp/normalizer.hpp"
#include "harness/acp/transcript_lines.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/rpc/jsonrpc_client.hpp"

namespace tessarin::harness::acp {

namespace ev = doc::event;
using namespace std::chrono_literals;

namespace {

constexpr auto follow_poll = 250ms;
constexpr auto drain_poll = 200ms;
constexpr int drain_passes = 6;

doc::DoneStatus outcome_of(const json::Value& update) {
  auto status = json::string_member_copy(&update, "status");
  if (!status) return doc::DoneStatus::Completed;
  if (*status == "error" || *status == "failed" || *status == "errored") return doc::DoneStatus::Errored;
  if (*status == "killed" || *status == "stopped" || *status == "canceled" || *status == "cancelled" ||
      *status == "interrupted")
    return doc::DoneStatus::Interrupted;
  return doc::DoneStatus::Completed;
}

std::optional<std::string> subagent_id_in(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text::trim(text.substr(0, end));
    if (line.starts_with("subagent_id:")) {
      auto rest = text::trim(line.substr(12));
      if (!rest.empty()) return std::string(rest);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

rt::Awaitable<bool> forward(rt::Sender<doc::AgentEvent>& events, const std::string& parent,
                            std::vector<doc::AgentEvent> found, bool& forwarded) {
  for (auto& event : found) {
    forwarded = true;
    auto sending = events.send(subagent_event(parent, event));
    if (!co_await std::move(sending)) co_return false;
  }
  co_return true;
}

rt::Awaitable<void> subagent_tail(std::filesystem::path sessions_dir, std::string child_id, std::string parent,
                                  rt::Sender<doc::AgentEvent> events, rt::Receiver<SubagentFinish> finished,
                                  const rt::Clock& clock) {
  TranscriptCursor cursor;
  bool forwarded = false;
  // Without a safe folder name there is no transcript to read.
  const bool readable = is_safe_child_id(child_id);
  auto read = [&] { return readable ? read_transcript_events(sessions_dir, child_id, cursor) : std::vector<doc::AgentEvent>{}; };
  SubagentFinish finish{"", doc::DoneStatus::Interrupted};
  for (;;) {
    auto found = read();
    auto forwarding = forward(events, parent, std::move(found), forwarded);
    if (!co_await std::move(forwarding)) co_return;
    if (events.is_closed()) co_return;
    auto waiting = rt::with_timeout(clock, follow_poll, finished.recv());
    auto got = co_await std::move(waiting);
    if (!got) continue;  // the poll interval passed
    if (*got) finish = std::move(**got);
    break;
  }
  for (int pass = 0; pass < drain_passes; ++pass) {
    auto found = read();
    const bool empty = found.empty();
    auto forwarding = forward(events, parent, std::move(found), forwarded);
    if (!co_await std::move(forwarding)) co_return;
    if (pass > 0 && empty) break;
    co_await rt::sleep(clock, drain_poll);
  }
  if (!forwarded && !finish.output.empty()) {
    auto sending = events.send(subagent_event(parent, ev::TextDelta{finish.output}));
    if (!co_await std::move(sending)) co_return;
  }
  auto done = subagent_event(parent, ev::Done{finish.status, std::nullopt, std::nullopt, std::nullopt});
  auto closing = events.send(std::move(done));
  (void)co_await std::move(closing);
}

rt::Awaitable<void> finish_notice(rt::Sender<doc::AgentEvent> events, std::string parent, SubagentFinish finish) {
  if (!finish.output.empty()) {
    auto text = subagent_event(parent, ev::TextDelta{finish.output});
    auto sending = events.send(std::move(text));
    if (!co_await std::move(sending)) co_return;
  }
  auto done = subagent_event(parent, ev::Done{finish.status, std::nullopt, std::nullopt, std::nullopt});
  auto closing = events.send(std::move(done));
  (void)co_await std::move(closing);
}

}  // namespace

bool is_safe_child_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::vector<doc::AgentEvent> read_transcript_events(const std::filesystem::path& sessions_dir, const std::string& child_session_id,
                                                    TranscriptCursor& cursor) {
  std::vector<doc::AgentEvent> events;
  if (!is_safe_child_id(child_session_id)) return events;
  if (!cursor.path) {
    std::error_code ec;
    std::filesystem::directory_iterator it(sessions_dir, ec);
    if (ec) return events;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      auto candidate = it->path() / child_session_id / transcript_file;
      std::error_code fec;
      if (std::filesystem::is_regular_file(candidate, fec)) {
        cursor = TranscriptCursor{candidate, {}, 0, false};
        break;
      }
    }
    if (!cursor.path) return events;
  }
  auto read = fs::read_file_from(*cursor.path, cursor.offset);
  if (!read) return events;
  const std::string& bytes = *read;
  cursor.offset += bytes.size();
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto end = bytes.find('\n', at);
    const auto piece = std::string_view(bytes).substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (end == std::string::npos) {
      // An unfinished line waits for its end, up to a bound.
      if (!cursor.skipping) {
        cursor.pending.append(piece);
        if (cursor.pending.size() > transcript_line_limit) {
          cursor.pending.clear();
          cursor.skipping = true;
        }
      }
      break;
    }
    if (cursor.skipping) {
      cursor.skipping = false;
    } else {
      cursor.pending.append(piece);
      if (cursor.pending.size() <= transcript_line_limit)
        if (auto value = json::parse(cursor.pending))
          for (auto& event : transcript_line_events(*value)) events.push_back(std::move(event));
    }
    cursor.pending.clear();
    at = end + 1;
  }
  return events;
}

ChildSessionTracker::ChildSessionTracker(std::string session_id, std::filesystem::path sessions_dir,
                                         rt::Sender<doc::AgentEvent> events, rt::Executor executor,
                                         const rt::Clock& clock)
    : session_id_(std::move(session_id)), sessions_dir_(std::move(sessions_dir)), events_(std::move(events)),
      executor_(std::move(executor)), clock_(&clock) {}

void ChildSessionTracker::follow(const std::string& subagent_id, const std::string& child_key) {
  auto parent = launched_.find(subagent_id);
  if (parent == launched_.end() || tails_.contains(subagent_id)) return;
  auto channel = rt::channel<SubagentFinish>(1);
  tails_.emplace(subagent_id, std::move(channel.sender));
  (void)rt::spawn(executor_, subagent_tail(sessions_dir_, child_key, parent->second, events_,
                                           std::move(channel.receiver), *clock_));
}

void ChildSessionTracker::finish(const std::string& subagent_id, SubagentFinish finish) {
  waiting_.erase(subagent_id);
  if (auto tail = tails_.find(subagent_id); tail != tails_.end()) {
    (void)tail->second.try_send(std::move(finish));
    tails_.erase(tail);
    return;
  }
  if (auto parent = launched_.find(subagent_id); parent != launched_.end())
    (void)rt::spawn(executor_, finish_notice(events_, parent->second, std::move(finish)));
}

void ChildSessionTracker::observe_update(const json::Value& update) {
  if (!update.is_object()) return;
  const auto* kind_value = update.find("sessionUpdate");
  if (kind_value == nullptr || !kind_value->is_string()) return;
  const std::string_view kind_text = kind_value->as_string();
  // Most updates are chunks, which say nothing about subagents.
  if (kind_text != "tool_call" && kind_text != "tool_call_update" && kind_text != "subagent_spawned" &&
      kind_text != "subagent_finished")
    return;
  auto kind = std::optional<std::string>(std::string(kind_text));
  if (*kind == "tool_call" || *kind == "tool_call_update") {
    auto id = json::nonempty_string_member_copy(update, "toolCallId");
    if (!id) return;
    if (grok_tool_name(update) == std::optional<std::string>("spawn_subagent")) {
      auto description = json::string_member_copy(update.find("rawInput"), "description").value_or("");
      auto it = std::find_if(pending_launches_.begin(), pending_launches_.end(),
                             [&](const PendingLaunch& p) { return p.tool_call_id == *id; });
      if (it != pending_launches_.end()) {
        if (it->description.empty()) it->description = description;
      } else {
        pending_launches_.push_back({*id, description});
      }
    }
    if (json::string_member_copy(&update, "status") != std::optional<std::string>("completed")) return;
    if (std::none_of(pending_launches_.begin(), pending_launches_.end(),
                     [&](const PendingLaunch& p) { return p.tool_call_id == *id; }))
      return;
    auto output = json::string_member_copy(update.find("rawOutput"), "text");
    if (!output)
      if (const auto* content = update.find("content"); content != nullptr && content->is_array())
        for (const auto& item : content->as_array())
          if (const auto* inner = item.find("content"); inner != nullptr && inner->is_object())
            if ((output = json::string_member_copy(inner, "text"))) break;
    if (!output) return;
    auto subagent = subagent_id_in(*output);
    if (!subagent) return;
    std::erase_if(pending_launches_, [&](const PendingLaunch& p) { return p.tool_call_id == *id; });
    launched_[*subagent] = *id;
    if (auto waiting = waiting_.find(*subagent); waiting != waiting_.end()) {
      auto key = waiting->second;
      waiting_.erase(waiting);
      follow(*subagent, key);
    }
  } else if (*kind == "subagent_spawned") {
    if (auto parent = json::string_member_copy(&update, "parent_session_id"); parent && *parent != session_id_) return;
    auto subagent = json::nonempty_string_member_copy(update, "subagent_id");
    if (!subagent) return;
    auto key = json::nonempty_string_member_copy(update, "child_session_id").value_or(*subagent);
    if (launched_.contains(*subagent)) {
      follow(*subagent, key);
      return;
    }
    auto description = json::string_member_copy(&update, "description").value_or("");
    auto taken = pending_launches_.end();
    if (!description.empty())
      taken = std::find_if(pending_launches_.begin(), pending_launches_.end(),
                           [&](const PendingLaunch& p) { return p.description == description; });
    if (taken == pending_launches_.end() && !pending_launches_.empty()) taken = pending_launches_.begin();
    if (taken == pending_launches_.end()) {
      waiting_[*subagent] = key;
      return;
    }
    launched_[*subagent] = taken->tool_call_id;
    pending_launches_.erase(taken);
    follow(*subagent, key);
  } else if (*kind == "subagent_finished") {
    auto subagent = json::string_member_copy(&update, "subagent_id");
    if (!subagent) return;
    finish(*subagent, SubagentFinish{json::string_member_copy(&update, "output").value_or(""), outcome_of(update)});
  }
}

}  // namespace tessarin::harness::acp
