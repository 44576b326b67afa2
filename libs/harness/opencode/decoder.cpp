/*
 * Decodes one server event at a time into agent events, permission and question requests, and an
 * outcome for the turn. decode_event unwraps the event, works out its session, updates the idle
 * and settle state for the root session, and then hands over by event type. Root events go out as
 * they are, while a child's are wrapped with its parent tool id. State that lasts between events
 * lives in DecodeContext and OpenCodeTurnState, so events must be fed in the order they arrive.
 */
#include "harness/opencode/decoder.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/json/members.hpp"
#include "base/text/unicode.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/opencode/questions.hpp"

namespace tessarin::harness::opencode {

namespace ev = doc::event;

namespace {

// sessionID; else info's sessionID (or its id when it has none); else the
// part's sessionID. A present key that is not a text counts as not found.
std::optional<std::string> event_session(const json::Value& p) {
  if (const auto* s = json::string_member(p, "sessionID")) return *s;
  if (const auto& info = json::member_or_null(p, "info"); info.is_object()) {
    if (const auto* s = info.find("sessionID")) {
      // When the key is present but not a text, info's id is not tried either; the search moves on
      // to the part.
      if (s->is_string()) return s->as_string();
    } else if (const auto* id = json::string_member(info, "id")) {
      return *id;
    }
  }
  if (const auto* s = json::string_member(json::member_or_null(p, "part"), "sessionID")) return *s;
  return std::nullopt;
}

void retry_status(const json::Value& status, OpenCodeTurnState& turn, Decoded& out) {
  // A retry counts as work, so a later idle can count towards settling the turn.
  turn.busy_seen = true;
  const std::uint64_t attempt = json::uint_member(status, "attempt").value_or(0);
  const auto* message_value = json::string_member(status, "message");
  const std::string message = message_value ? *message_value : "provider error";
  // With attempts counted one by one, the third gives a warning, the fourth to seventh are silent
  // and the eighth gives up and asks for an abort. A missing attempt reads as 0 and reports
  // nothing.
  if (attempt >= 8 && !turn.failed) {
    turn.failed = true;
    // Keeping the provider's message in error_text lets same_error recognise a following
    // session.error that repeats it, so the user is not told twice.
    turn.error_text = fmt::format("the provider kept failing after {} attempts: {}", attempt, message);
    out.events.push_back(
        ev::Error{fmt::format("Giving up after {} provider retries: {}. {}", attempt, message, provider_hint)});
    out.abort = true;
  } else if (attempt >= 3 && !turn.retry_warned) {
    turn.retry_warned = true;
    out.events.push_back(
        ev::Error{fmt::format("The provider is failing and opencode is retrying (attempt {}): {}", attempt, message)});
  }
}

void error_event(const std::string& type, const json::Value& p, const std::optional<std::string>& session,
                 const std::string& root, OpenCodeTurnState& turn, Decoded& out) {
  // An error without a session is taken as the root's; one that names another session is dropped.
  if (session && *session != root) return;
  const auto& error = json::member_or_null(p, "error");
  const auto* name_value = json::string_member(error, "name");
  const std::string name = name_value ? *name_value : "";
  // An aborted message is not reported and leaves error_text untouched.
  if (name == "MessageAbortedError") return;
  const auto* message_value = json::string_member(json::member_or_null(error, "data"), "message");
  auto text = error_text(message_value ? std::optional(*message_value) : std::nullopt, name);
  // Compared before the next line stores the new text. The other way round, a session.error would
  // match itself and never be shown.
  const bool duplicate = same_error(turn.error_text, first_line(text));
  // A warning is shown but not stored, so it does not by itself make the turn count as failed or
  // let an idle settle it.
  if (type == "session.error") turn.error_text = text;
  if (!duplicate) out.events.push_back(ev::Error{std::move(text)});
}

void wrap_into(Decoded& out, const std::string& parent, const std::vector<doc::AgentEvent>& events) {
  for (const auto& e : events) out.events.push_back(subagent_event(parent, e));
}

void message_updated(const json::Value& p, DecodeContext& ctx, OpenCodeTurnState& turn, Decoded& out) {
  const auto& info = json::member_or_null(p, "info");
  const auto* session = json::string_member(info, "sessionID");
  const auto* id = json::string_member(info, "id");
  const auto* role = json::string_member(info, "role");
  if (!session || !id || !role) return;
  if (*session != ctx.root_session_id) {
    auto child = ctx.registry.children.find(*session);
    if (child == ctx.registry.children.end()) return;
    // try_emplace keeps the first role recorded for a message; later updates of the same message
    // do not change it. The role has to be in place before the pending parts are flushed below.
    child->second.decoder.message_roles.try_emplace(*id, *role == "assistant");
    // A new user message wakes a finished child. Without this its further parts and deltas would
    // be dropped, because decode_event ignores those of finished children.
    if (*role == "user" && child->second.finished) child->second.finished = false;
    wrap_into(out, child->second.parent_tool_id, flush_pending_parts(child->second.decoder, *id, false, nullptr));
    return;
  }
  ctx.root_decoder.message_roles.try_emplace(*id, *role == "assistant");
  if (*role == "assistant" && info.find("tokens")) {
    if (auto usage = context_usage(info, ctx.context_windows)) out.events.push_back(std::move(*usage));
    const auto& tokens = json::member_or_null(info, "tokens");
    const auto in = json::uint_member(tokens, "input").value_or(0);
    const auto out_tokens = json::uint_member(tokens, "output").value_or(0);
    // The newest counts replace the earlier ones and are not added up. An update with both counts
    // at 0 or missing is passed over, so it cannot wipe out real numbers.
    if (in != 0 || out_tokens != 0) ctx.pending_usage = ev::Usage{in, out_tokens};
  }
  auto flushed = flush_pending_parts(ctx.root_decoder, *id, true, &turn);
  for (auto& e : flushed) out.events.push_back(std::move(e));
}

void permission_asked(const json::Value& p, const std::optional<std::string>& event_session_id, DecodeContext& ctx,
                      Decoded& out) {
  const auto session = accepts_session(event_session_id, ctx);
  if (!session) return;
  const auto* id = json::string_member(p, "id");
  // insert reports false for an id seen before, so a repeated request is handed out once.
  // Questions share this set.
  if (!id || !ctx.handled_requests.insert(*id).second) return;
  PermissionAsk ask{*session, *id, "", {}};
  if (const auto* permission = json::string_member(p, "permission")) ask.permission = *permission;
  if (const auto& patterns = json::member_or_null(p, "patterns"); patterns.is_array())
    for (const auto& pattern : patterns.as_array())
      if (pattern.is_string()) ask.patterns.push_back(pattern.as_string());
  out.permissions.push_back(std::move(ask));
}

void question_asked(const json::Value& p, const std::optional<std::string>& event_session_id, DecodeContext& ctx,
                    Decoded& out) {
  const auto session = accepts_session(event_session_id, ctx);
  if (!session) return;
  const auto* id = json::string_member(p, "id");
  if (!id) return;
  const auto& form = json::member_or_null(p, "form");
  // form is true only for a JSON true; a missing or differently typed value reads as false.
  QuestionAsk ask{*session, *id, {}, form.is_bool() && form.as_bool()};
  // The index passed on is the position in the full list, so entries that fail to parse still take
  // up a number.
  if (const auto& list = json::member_or_null(p, "questions"); list.is_array())
    for (std::size_t i = 0; i < list.as_array().size(); ++i)
      if (auto q = parse_question(list.as_array()[i], i)) ask.questions.push_back(std::move(*q));
  // Nothing usable: not taken up, so a later copy with questions still is.
  if (ask.questions.empty() || !ctx.handled_requests.insert(*id).second) return;
  out.questions.push_back(std::move(ask));
}

}  // namespace

// Decides whether a request from this session is taken up. The root and unfinished children pass,
// and so does a session still waiting in unmatched. Unlike in error_event, a missing session is
// refused.
std::optional<std::string> accepts_session(const std::optional<std::string>& session, const DecodeContext& ctx) {
  if (!session) return std::nullopt;
  if (*session == ctx.root_session_id) return session;
  if (auto child = ctx.registry.children.find(*session); child != ctx.registry.children.end())
    return !child->second.finished || ctx.registry.unmatched.contains(*session) ? session : std::nullopt;
  return ctx.registry.unmatched.contains(*session) ? session : std::nullopt;
}

// The message wins over the name, and the fixed sentence is used when there is neither.
std::string error_text(const std::optional<std::string>& message, const std::string& name) {
  if (message) return *message;
  if (!name.empty()) return name;
  return "opencode reported an error";
}

std::string first_line(std::string_view text) {
  // Without a line break find gives npos, and substr then takes the whole text.
  return std::string(text::trim(text.substr(0, text.find('\n'))));
}

bool same_error(const std::optional<std::string>& stored, std::string_view line) {
  // An empty line is contained in any text, so it would otherwise match every stored error.
  if (!stored || line.empty()) return false;
  const auto stored_line = first_line(*stored);
  // Either text may contain the other, since one source often adds words around the same message:
  // "rate limited" matches a stored "request failed: rate limited".
  return stored_line.find(line) != std::string::npos || line.find(stored_line) != std::string_view::npos;
}

// Reports the tokens in use and the model's window, either of which may be missing. A non-zero
// total is used as it is; otherwise the pieces are added, so input 1200, output 300 and cache read
// 5000 give 6500.
std::optional<doc::AgentEvent> context_usage(const json::Value& info,
                                             const std::map<std::string, std::uint64_t>& context_windows) {
  const auto* tokens = info.find("tokens");
  if (!tokens) return std::nullopt;
  std::optional<std::uint64_t> count;
  if (auto total = json::uint_member(*tokens, "total"); total && *total != 0) {
    count = total;
  } else {
    const auto& cache = json::member_or_null(*tokens, "cache");
    const std::optional<std::uint64_t> pieces[] = {json::uint_member(*tokens, "input"), json::uint_member(*tokens, "output"),
                                                   json::uint_member(cache, "read"), json::uint_member(cache, "write")};
    bool any = false;
    std::uint64_t sum = 0;
    for (const auto& piece : pieces) {
      if (!piece) continue;
      any = true;
      // The sum stops at the largest value and does not wrap round to a small one.
      sum = sum > std::numeric_limits<std::uint64_t>::max() - *piece ? std::numeric_limits<std::uint64_t>::max()
                                                                      : sum + *piece;
    }
    if (any) {
      // A message still in progress can list zeros before real counts exist. Reporting them would
      // show an empty context, so nothing is sent until the message has completed.
      if (sum == 0 && !json::member_or_null(info, "time").find("completed")) return std::nullopt;
      count = sum;
    }
  }
  std::optional<std::uint64_t> window;
  const auto* provider = json::string_member(info, "providerID");
  const auto* model = json::string_member(info, "modelID");
  if (provider && model)
    if (auto found = context_windows.find(*provider + "/" + *model); found != context_windows.end())
      window = found->second;
  // With no token pieces at all, a known window is still worth reporting on its own.
  if (!count && !window) return std::nullopt;
  return ev::ContextUsage{count, window};
}

Decoded decode_event(const json::Value& raw, DecodeContext& ctx, OpenCodeTurnState& turn, rt::Instant now) {
  Decoded out;
  const json::Value* event = &raw;
  // Events may come wrapped in an envelope; the one inside "payload" is then decoded in its place.
  if (const auto* payload = raw.find("payload")) event = payload;
  const auto* type_value = json::string_member(*event, "type");
  if (!type_value || type_value->empty() || *type_value == "sync") return out;
  const std::string& type = *type_value;
  const json::Value& p = json::member_or_null(*event, "properties");
  const auto session = event_session(p);
  const bool root = session && *session == ctx.root_session_id;

  if (root) {
    if (type == "session.interrupted") {
      out.outcome = DecodeOutcome::Interrupted;
      return out;
    }
    const bool idle = type == "session.idle" ||
                      (type == "session.status" && json::member_or_null(json::member_or_null(p, "status"), "type") == json::Value("idle"));
    if (idle) {
      // An idle that comes before any sign of work or error may be left over from earlier, so it
      // is not counted and just sets the settle time. Afterwards the first counted idle starts the
      // quiet period, and a second with no other root event between them settles the turn at once.
      if (turn.busy_seen || turn.error_text) {
        if (turn.idle_count < 255) ++turn.idle_count;
        if (turn.idle_count > 1) {
          out.outcome = DecodeOutcome::Settled;
          return out;
        }
      }
      turn.settle_at = now + turn.quiet_period;
      return out;
    }
    // Any other root event during a running turn, even of a type not handled below, cancels the
    // pending settle and the stall deadline and starts the idle count again.
    if (turn.running) {
      turn.idle_count = 0;
      turn.settle_at.reset();
      turn.quiet_period = initial_quiet_period;
      turn.activity_seen = true;
      turn.stall_deadline.reset();
    }
  }

  if (type == "session.status") {
    if (!root) return out;
    const auto& status = json::member_or_null(p, "status");
    const auto* kind = json::string_member(status, "type");
    if (kind && *kind == "busy") turn.busy_seen = true;
    else if (kind && *kind == "retry") retry_status(status, turn, out);
  } else if (type == "session.error" || type == "session.warning") {
    error_event(type, p, session, ctx.root_session_id, turn, out);
  } else if (type == "message.updated") {
    message_updated(p, ctx, turn, out);
  } else if (type == "message.part.updated") {
    const auto& part = json::member_or_null(p, "part");
    const auto* part_session = json::string_member(part, "sessionID");
    if (!part_session) return out;
    if (*part_session == ctx.root_session_id) {
      out.events = normalize_part(ctx.root_decoder, part, true, &ctx.registry);
      note_turn_events(turn, out.events);
      if (auto finished = finished_subagent(part)) {
        auto child = ctx.registry.children.find(finished->first);
        if (child == ctx.registry.children.end()) {
          const auto* part_id = json::string_member(part, "id");
          // When the child is not found by session id, the part's own id is compared with the tool
          // id that launched it. A part without an id matches nothing.
          child = std::ranges::find_if(ctx.registry.children,
                                       [&](const auto& c) { return part_id && c.second.parent_tool_id == *part_id; });
        }
        // The flag limits a child to one Done, however often the finished part is updated, until
        // message_updated wakes it again.
        if (child != ctx.registry.children.end() && !child->second.finished) {
          child->second.finished = true;
          ev::Done done{finished->second ? doc::DoneStatus::Errored : doc::DoneStatus::Completed, std::nullopt,
                        std::nullopt, std::nullopt};
          out.events.push_back(subagent_event(child->second.parent_tool_id, done));
        }
      }
    } else if (auto child = ctx.registry.children.find(*part_session);
               child != ctx.registry.children.end() && !child->second.finished) {
      wrap_into(out, child->second.parent_tool_id, normalize_part(child->second.decoder, part, false));
    }
  } else if (type == "message.part.delta") {
    const auto* s = json::string_member(p, "sessionID");
    const auto* part_id = json::string_member(p, "partID");
    const auto* delta = json::string_member(p, "delta");
    const auto* field = json::string_member(p, "field");
    // Deltas to fields other than "text" are dropped.
    if (!s || !part_id || !delta || !field || *field != "text") return out;
    if (*s == ctx.root_session_id) {
      out.events = apply_part_delta(ctx.root_decoder, p, *part_id, *delta);
      note_turn_events(turn, out.events);
    } else if (auto child = ctx.registry.children.find(*s);
               child != ctx.registry.children.end() && !child->second.finished) {
      wrap_into(out, child->second.parent_tool_id, apply_part_delta(child->second.decoder, p, *part_id, *delta));
    }
  } else if (type == "session.created") {
    const auto& info = json::member_or_null(p, "info");
    const auto* parent = json::string_member(info, "parentID");
    const auto* id = json::string_member(info, "id");
    // Direct children of the root are taken up, and one that is already linked is left as it is.
    if (parent && *parent == ctx.root_session_id && id && !ctx.registry.children.contains(*id)) {
      const auto* title = json::string_member(info, "title");
      // A child that cannot be linked yet is kept with its title in unmatched, where
      // accepts_session still finds it and lets its permission requests and questions through.
      if (!link_child_session(ctx.registry, *id, title ? *title : "")) ctx.registry.unmatched[*id] = title ? *title : "";
    }
  } else if (type == "permission.asked") {
    permission_asked(p, session, ctx, out);
  } else if (type == "question.asked") {
    question_asked(p, session, ctx, out);
  }
  return out;
}

}  // namespace tessarin::harness::opencode
