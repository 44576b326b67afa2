/*
 * Runs one chat session over a Pi child as a single coroutine, turning prompts and inputs into
 * JSON commands and Pi's frames into agent events. `run` wraps `body`, which performs startup,
 * sends the opening prompt and then loops over frames, inputs and deadlines. Commands are
 * remembered by id in `pending_`, and their replies drive further `get_state` queries; a turn ends
 * when such a reply shows Pi idle. The generation number ties replies to the prompt they concern,
 * so late ones are ignored. Steer markers pair later inputs with the user messages Pi echoes back.
 * However the session ends, the process is shut down before the last attempt to finish the turn.
 */
#include "harness/pi/session.hpp"

#include <array>
#include <deque>
#include <map>
#include <set>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/json/members.hpp"
#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/select.hpp"
#include "base/text/unicode.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/adapter/attachment_files.hpp"
#include "harness/pi/attachments.hpp"
#include "harness/pi/commands.hpp"
#include "harness/pi/normalizer.hpp"
#include "harness/pi/requests.hpp"
#include "harness/pi/session_records.hpp"
#include "harness/process/wait_sources.hpp"

namespace tessarin::harness::pi {

namespace {

constexpr std::string_view log_target = "tessarin_harness::pi";
// Ordered from weakest to strongest. `pick_thinking_level` steps down this array, so the order
// decides which level stands in for one Pi does not offer.
constexpr std::array<std::string_view, 7> thinking_ladder{"off", "minimal", "low", "medium", "high", "xhigh", "max"};

HarnessError protocol(std::string text) { return HarnessError::protocol(std::move(text)); }

// Callers add further members after "type"; the command's id comes later, from `send_command` or
// `request`.
json::Object command(std::string_view type) {
  json::Object out;
  out.set("type", std::string(type));
  return out;
}

// Stands for one input written after the opening prompt. Markers are kept oldest first, and the
// front one is dropped when Pi echoes a user message or answers a translated command.
struct SteerMarker {
  // Matches the marker to its pending request, so that a rejected prompt can find and remove its
  // own marker.
  std::uint64_t generation = 0;
  // Set once a queue update shows the message waiting inside Pi. Until then `main_loop` writes no
  // further input; afterwards, settling with the marker still present is a protocol error.
  bool seen_in_queue = false;
  // True when no turn was active as the input was written. Consuming such a marker then emits no
  // `Steered` event.
  bool started_turn = false;
};

namespace pending {
// The generation at sending time, kept here and in the other kinds, lets `handle_reply` tell a
// current answer from one to an earlier prompt.
struct Prompt {
  std::uint64_t generation;
};
struct StateQuery {
  std::uint64_t generation;
};
// A slash command translated into a command of Pi's own. Its reply does the work that a user echo
// does for a prompt.
struct CommandRequest {
  std::uint64_t generation;
};
// Carries the session id the entries were asked for, so that the following state reply can show
// whether Pi has moved to another session since.
struct EntriesQuery {
  std::string session_id;
  std::uint64_t generation;
};
// The second `get_state` of the emptiness check. It holds the verdict on the entries until the
// session id is confirmed.
struct EmptinessCheck {
  std::string session_id;
  std::uint64_t generation;
  bool empty;
};
}  // namespace pending
using PendingRequest = std::variant<pending::Prompt, pending::StateQuery, pending::CommandRequest,
                                    pending::EntriesQuery, pending::EmptinessCheck>;

// The end-of-turn check's record keeping.
enum class CheckMode { record_nothing, record_empty, ask_entries };

// State is touched by this coroutine alone; work on the blocking pool gets copies instead. Member
// functions therefore need no locks, but members may change across an await that handles frames.
class PiSession {
public:
  // `clock_` is a reference, so the clock must outlive the session. The first assistant message id
  // is made here because `SessionStarted` needs it before any turn produces output.
  explicit PiSession(PiSessionHandOver h)
      : process_(std::move(h.process)), sessions_dir_(std::move(h.sessions_dir)),
        config_(std::move(h.config)), timings_(h.timings), sink_(std::move(h.sink)), events_(std::move(h.events)),
        dropped_(std::move(h.stream_dropped)), notice_(std::move(h.restore_notice)), clock_(h.clock.get()),
        assistant_message_id_(new_uuid_string()) {}

  rt::Awaitable<void> run();

private:
  // ---- events ----
  // Events are put in the outbox first and then sent: GCC 12 frees the
  // temporaries of a co_await expression too early, so no awaited call here
  // takes an event (or any other value with a destructor) as an argument.
  void post(doc::AgentEvent event) { outbox_.push_back(std::move(event)); }
  // Sends in posting order. Once the consumer is closed, the remaining events are dropped and the
  // error makes the callers unwind.
  rt::Awaitable<HarnessResult<void>> flush() {
    while (!outbox_.empty()) {
      auto sending = events_.send(std::move(outbox_.front()));
      outbox_.pop_front();
      auto sent = co_await std::move(sending);
      if (!sent) {
        outbox_.clear();
        co_return harness_fail(protocol("Pi event consumer closed"));
      }
    }
    co_return HarnessResult<void>{};
  }
  // Reads the current session and message ids, so both must be up to date before the call.
  void post_session_started(std::string model) {
    post(doc::event::SessionStarted{HarnessKind::Pi, std::move(model), {}, config_.cwd, session_id_,
                                    assistant_message_id_});
  }

  // ---- the body ----
  rt::Awaitable<HarnessResult<void>> body();
  rt::Awaitable<HarnessResult<void>> startup();
  rt::Awaitable<HarnessResult<void>> main_loop();
  rt::Awaitable<HarnessResult<void>> write_input();
  // Needs a non-empty `queued_`; it looks at the front without a check.
  bool front_input_waits() const;
  rt::Awaitable<HarnessResult<void>> handle_backlog(std::vector<json::Value> backlog);

  // ---- writing ----
  rt::Awaitable<HarnessResult<void>> send_prompt(std::string text, json::Array images, bool steer);
  HarnessResult<void> send_state_query(json::Object cmd, PendingRequest request);
  rt::Awaitable<HarnessResult<void>> apply_model_and_thinking(const SessionStart& start,
                                                              std::vector<json::Value>& backlog);

  // ---- routing and settling ----
  rt::Awaitable<HarnessResult<void>> handle_frame(json::Value frame);
  rt::Awaitable<HarnessResult<void>> handle_reply(PendingRequest request, const json::Value& frame);
  rt::Awaitable<HarnessResult<void>> failed_prompt(std::uint64_t generation, const HarnessError& error);
  rt::Awaitable<HarnessResult<void>> on_state_reply(const json::Value& data, CheckMode mode);
  rt::Awaitable<HarnessResult<void>> consume_steer_marker();
  rt::Awaitable<HarnessResult<void>> finish_turn();
  void reset_turn() { normalizer_.reset_turn(); }
  bool has_pending_other_than_state_query() const;
  // Runs a record operation on the blocking pool; `op` is a named value
  // of the caller's (see `post`).
  rt::Awaitable<HarnessResult<void>> records(std::function<HarnessResult<void>()>& op);
  // Records Pi's session file for the current session id.
  rt::Awaitable<HarnessResult<void>> record_file(const std::string& session_file);

  // ---- ending ----
  rt::Awaitable<void> interrupt();
  rt::Awaitable<std::string> failure_message(const HarnessError& error);

  std::unique_ptr<PiProcess> process_;
  std::filesystem::path sessions_dir_;
  SessionStart config_;
  PiSessionTimings timings_;
  EventSink sink_;
  rt::Sender<doc::AgentEvent> events_;
  rt::CancellationToken dropped_;
  std::optional<std::string> notice_;
  const rt::Clock& clock_;

  // Besides translating frames, it holds the turn's error and aborted flag, from which
  // `finish_turn` derives the final status.
  PiNormalizer normalizer_;
  std::deque<doc::AgentEvent> outbox_;
  // Inputs received but not yet written to Pi; `main_loop` decides when the front one may go.
  std::deque<SessionInput> queued_;
  std::deque<SteerMarker> markers_;
  // The steering list of the last queue update, kept to recognise a list that merely gained items
  // at the end.
  std::vector<std::string> last_steering_;
  std::string session_id_;
  // Replaced when a message steers a running turn, and when Pi starts a run while no turn is
  // active.
  std::string assistant_message_id_;
  std::set<std::string> extension_commands_;
  // Keyed by command id. New input waits until this is empty, so requests made through `request`
  // during a model change do not overlap with entries here.
  std::map<std::string, PendingRequest> pending_;
  // Raised for the opening prompt, for each later input and for a run Pi starts outside a turn.
  std::uint64_t generation_ = 0;
  // One deadline shared by all outstanding state, entries and emptiness queries; `main_loop`
  // clears it when none is left.
  std::optional<rt::Instant> reply_deadline_;
  // Set by the first reply that shows Pi idle with messages still queued, and cleared when Pi is
  // busy again or the turn ends.
  std::optional<rt::Instant> idle_deadline_;
  std::optional<rt::Instant> next_poll_;
  bool auto_compaction_ = true;
  bool interrupted_ = false;
  // The opening prompt has no marker, so this flag takes its place: the first user echo clears it
  // instead of consuming a marker.
  bool awaiting_first_echo_ = true;
  // Starts true so that an interrupt or failure during startup still ends in a `Done` event.
  bool turn_active_ = true;
  // Remembers that the last state reply left the turn open, so that the end of a compaction or
  // retry knows to ask again.
  bool busy_ = false;
  // False until the opening prompt is written, and again once the input channel closes.
  bool inputs_open_ = false;
  rt::Select select_;
};

// Two failures can come back: the pool not running the job, which becomes an I/O error, and the
// job's own error, which is passed on unchanged.
rt::Awaitable<HarnessResult<void>> PiSession::records(std::function<HarnessResult<void>()>& op) {
  auto done = co_await rt::run_blocking(op);
  if (!done) co_return harness_fail(HarnessError::io(std::move(done.error())));
  co_return std::move(*done);
}

rt::Awaitable<HarnessResult<void>> PiSession::record_file(const std::string& session_file) {
  // The job captures copies, so the pool thread reads no member of the session.
  std::function<HarnessResult<void>()> job = [folder = sessions_dir_, session = session_id_, path = session_file] {
    return record_session_file(folder, session, path);
  };
  co_return co_await records(job);
}

// Uses `request`, which waits for each reply in turn, rather than `pending_`. Frames put in
// `backlog` meanwhile are replayed at the end. `body` bounds the whole sequence with one time
// limit.
rt::Awaitable<HarnessResult<void>> PiSession::startup() {
  std::vector<json::Value> backlog;
  // Nothing here changes a setting of the user's: Pi keeps a steering or
  // follow-up mode it is told in the user's own settings file, for every
  // later run, and has no form of it for one process. The chat takes the
  // mode the user's settings give; model and thinking level hold for this
  // session only.
  auto applied = co_await apply_model_and_thinking(config_, backlog);
  if (!applied) co_return applied;

  // The command names must be known before the first prompt, because `slash_command` and
  // `front_input_waits` consult them.
  json::Object listed_cmd = command("get_commands");
    auto listed_op = request(*process_, std::move(listed_cmd), backlog);
    auto listed = co_await std::move(listed_op);
  if (!listed) co_return harness_fail(std::move(listed.error()));
  if (const auto& entries = json::member_or_null(*listed, "commands"); entries.is_array())
    for (const auto& e : entries.as_array()) note_extension_command(extension_commands_, e);
  {
      post(doc::event::AvailableCommands{command_list(*listed)});
      if (auto sent = co_await flush(); !sent) co_return sent;
    }

  // Asked after the model was applied, so the model id and context window read below describe the
  // model now in use.
  json::Object state_cmd = command("get_state");
    auto state_op = request(*process_, std::move(state_cmd), backlog);
    auto state = co_await std::move(state_op);
  if (!state) co_return harness_fail(std::move(state.error()));
  const auto* id = json::string_member(*state, "sessionId");
  if (!id || id->empty()) co_return harness_fail(protocol("Pi get_state omitted sessionId"));
  session_id_ = *id;
  // A resumed session must come back under the id asked for; going on with another would attach
  // the chat to the wrong history.
  if (config_.resume && *config_.resume != session_id_) co_return harness_fail(protocol("Pi resumed a different session"));
  if (const auto* file = json::string_member(*state, "sessionFile")) {
    auto recorded = co_await record_file(*file);
    if (!recorded) co_return recorded;
  }
  // A missing or non-boolean value counts as enabled here. Later state replies without the member
  // keep the last known value instead.
  const auto& compaction = json::member_or_null(*state, "autoCompactionEnabled");
  auto_compaction_ = compaction.is_bool() ? compaction.as_bool() : true;
  normalizer_.context_window = json::uint_member(json::member_or_null(*state, "model"), "contextWindow");
  const auto* model = json::string_member(json::member_or_null(*state, "model"), "id");
  {
      post_session_started(model ? *model : "default");
      if (auto sent = co_await flush(); !sent) co_return sent;
    }
  // Replayed only now because handling a frame may clear records under `session_id_` and post
  // events that belong after `SessionStarted`.
  auto replaying = handle_backlog(std::move(backlog));
  if (auto handled = co_await std::move(replaying); !handled) co_return handled;
  co_return HarnessResult<void>{};
}

// Frames are handled in arrival order, and the first error drops the rest.
rt::Awaitable<HarnessResult<void>> PiSession::handle_backlog(std::vector<json::Value> backlog) {
  for (auto& frame : backlog) {
    auto handling = handle_frame(std::move(frame));
    if (auto handled = co_await std::move(handling); !handled) co_return handled;
  }
  co_return HarnessResult<void>{};
}

rt::Awaitable<HarnessResult<void>> PiSession::body() {
  if (notice_)
    {
      post(doc::event::Error{*notice_});
      if (auto sent = co_await flush(); !sent) co_return sent;
    }
  // The outer result tells whether time ran out, the inner one whether startup itself failed; they
  // are checked in that order.
  auto starting = rt::with_timeout(clock_, timings_.startup_limit, startup());
  auto setup = co_await std::move(starting);
  if (!setup) co_return harness_fail(protocol("Pi startup timed out"));
  if (!*setup) co_return std::move(*setup);

  // Encoded after the timed part, so large attachments do not use up the startup limit.
  auto encoding = encode_attachments(config_.attachments, pi_attachment_caps, config_.attachment_reach);
  auto images = co_await std::move(encoding);
  // The opening prompt gets generation 1. A state query sent while replaying the backlog carries
  // 0, so its reply cannot settle this turn.
  ++generation_;
  turn_active_ = true;
  reset_turn();
  auto prompting = send_prompt(config_.prompt, std::move(images), false);
  if (auto sent = co_await std::move(prompting); !sent) co_return sent;
  // Opened only after the opening prompt is queued, so no later input can get ahead of it.
  inputs_open_ = true;
  co_return co_await main_loop();
}

// Holds back the front input in two cases: it translates to a Pi command while a turn is active,
// or it names an extension command while earlier inputs still have markers. Other text may be
// written into a running turn.
bool PiSession::front_input_waits() const {
  const auto& text = queued_.front().text;
  CommandContext context{extension_commands_, auto_compaction_};
  if (turn_active_ && slash_command(context, text)) return true;
  if (!markers_.empty() && text.starts_with('/')) {
    // Takes the name up to the first white space: "/deploy now" gives "deploy", and "/deploy"
    // alone gives the same.
    std::string_view rest = std::string_view(text).substr(1);
    const auto end = text::find_white_space(rest);
    if (extension_commands_.contains(std::string(end == std::string_view::npos ? rest : rest.substr(0, end))))
      return true;
  }
  return false;
}

// Called with at least one queued input and nothing pending. A model change attached to the input
// is applied first, so the message already runs under the new settings; if that fails or takes too
// long, the session ends with the error.
rt::Awaitable<HarnessResult<void>> PiSession::write_input() {
  SessionInput input = std::move(queued_.front());
  queued_.pop_front();
  if (input.replacement) {
    std::vector<json::Value> backlog;
    auto apply = apply_model_and_thinking(*input.replacement, backlog);
    auto bounded = rt::with_timeout(clock_, timings_.config_change_limit, std::move(apply));
    auto applied = co_await std::move(bounded);
    if (!applied)
      co_return harness_fail(protocol(fmt::format(
          "Pi did not apply the model change within {}s",
          std::chrono::duration_cast<std::chrono::seconds>(timings_.config_change_limit).count())));
    if (!*applied) co_return std::move(*applied);
    // Copied only after Pi accepted the change. `config_.model` is later reported when Pi starts a
    // run outside a turn.
    config_.model = input.replacement->model;
    config_.model_options = input.replacement->model_options;
    config_.reasoning = input.replacement->reasoning;
    auto replaying = handle_backlog(std::move(backlog));
  if (auto handled = co_await std::move(replaying); !handled) co_return handled;
  }
  // Read after the replay above, since an `agent_start` in the backlog may have opened a turn.
  const bool was_active = turn_active_;
  if (!was_active) reset_turn();
  // Raised even within a running turn: a state reply asked for under the previous generation could
  // otherwise settle the turn before this message is dealt with.
  ++generation_;
  turn_active_ = true;
  auto encoding = encode_attachments(std::move(input.attachments), pi_attachment_caps,
                                     attached_by(config_.attachment_reach, input.attached_by));
  auto images = co_await std::move(encoding);
  auto prompting = send_prompt(std::move(input.text), std::move(images), true);
  if (auto sent = co_await std::move(prompting); !sent) co_return sent;
  // No frame is handled between sending and this line, so the marker is in place before Pi's echo
  // or reply can be looked at.
  markers_.push_back(SteerMarker{generation_, false, !was_active});
  co_return HarnessResult<void>{};
}

// Each pass first writes one input if allowed, then checks for the end, then waits for the next
// source to become ready. It returns success once no turn is active, the input channel is closed
// and nothing is queued.
rt::Awaitable<HarnessResult<void>> PiSession::main_loop() {
  Never never;
  auto& inbound = process_->rpc.inbound();
  for (;;) {
    // True for an empty list too. An unseen marker blocks writing, which lets a growing steering
    // list be credited to the newest marker.
    const bool markers_seen = std::ranges::all_of(markers_, [](const SteerMarker& m) { return m.seen_in_queue; });
    if (markers_seen && !awaiting_first_echo_ && pending_.empty() && !queued_.empty() && !front_input_waits()) {
      if (auto written = co_await write_input(); !written) co_return written;
      continue;
    }
    if (!turn_active_ && !inputs_open_ && queued_.empty()) co_return HarnessResult<void>{};
    // Entries and emptiness queries count as state queries here; prompts and translated commands
    // have no reply deadline.
    const bool state_pending = std::ranges::any_of(pending_, [](const auto& p) {
      return !std::holds_alternative<pending::Prompt>(p.second) &&
             !std::holds_alternative<pending::CommandRequest>(p.second);
    });
    if (!state_pending) reply_deadline_.reset();

    // Once an exit deadline is set, the loop stops waiting for the exit itself and waits for that
    // deadline instead.
    const bool exit_armed = process_->exit_deadline.has_value();
    ChildExit exit{process_->child ? &process_->child->child() : nullptr};
    Gated<ChildExit> child_exit{exit, !exit_armed && process_->child != nullptr, never};
    DeadlineSource exit_grace_end{clock_, process_->exit_deadline, never};
    Gated<rt::Receiver<SessionInput>> inputs{sink_.commands, inputs_open_, never};
    DeadlineSource reply{clock_, reply_deadline_, never};
    DeadlineSource poll{clock_, next_poll_, never};
    // The result is the position of the ready source in this argument list, so the case numbers
    // below must change with any reordering.
    const auto chosen = co_await select_.ready(inbound, child_exit, exit_grace_end, inputs, reply, poll);
    switch (chosen) {
      case 0:
      case 1:
      case 2: {
        // Output, child exit and the end of the exit grace all go through `next_frame`, which
        // yields either a frame or the error that ends the session.
        auto frame = co_await next_frame(*process_);
        if (!frame) co_return harness_fail(std::move(frame.error()));
        auto handling = handle_frame(std::move(*frame));
        if (auto handled = co_await std::move(handling); !handled) co_return handled;
        break;
      }
      case 3: {
        // An empty receive means the input side has closed. The loop then runs on until the
        // current turn and the queued inputs are done.
        auto input = co_await sink_.commands.recv();
        if (!input) inputs_open_ = false;
        else queued_.push_back(std::move(*input));
        break;
      }
      case 4:
        co_return harness_fail(protocol(fmt::format(
            "Pi did not answer a state query within {}s",
            std::chrono::duration_cast<std::chrono::seconds>(timings_.state_reply_limit).count())));
      default:
        // Cleared first, because a deadline already passed would be ready again on the next wait.
        next_poll_.reset();
        if (turn_active_)
          if (auto sent = send_state_query(command("get_state"), pending::StateQuery{generation_}); !sent)
            co_return sent;
        break;
    }
  }
}

// Callers raise `generation_` first, since the pending entry records its current value. A text
// that translates to a Pi command goes out as that command, anything else as a prompt.
rt::Awaitable<HarnessResult<void>> PiSession::send_prompt(std::string text, json::Array images, bool steer) {
  {
    // A session about to receive a prompt must no longer be recorded as empty, so the record is
    // cleared before the command is queued.
    auto folder = sessions_dir_;
    auto session = session_id_;
    std::function<HarnessResult<void>()> job = [folder, session] { return clear_empty_state(folder, session); };
    auto cleared = co_await records(job);
    if (!cleared) co_return cleared;
  }
  CommandContext context{extension_commands_, auto_compaction_};
  auto translated = slash_command(context, text);
  json::Object line;
  if (translated) {
    line = std::move(*translated);
  } else {
    line = command("prompt");
    line.set("message", std::move(text));
    line.set("images", std::move(images));
    line.set("streamingBehavior", steer ? "steer" : "followUp");
  }
  // Only this coroutine reads replies, so the entry is in `pending_` before the answer can be
  // handled.
  auto id = process_->writer().send_command(std::move(line));
  if (!id) co_return harness_fail(std::move(id.error()));
  if (translated) pending_.emplace(std::move(*id), pending::CommandRequest{generation_});
  else pending_.emplace(std::move(*id), pending::Prompt{generation_});
  co_return HarnessResult<void>{};
}

// Also used for `get_entries`. Every call moves the shared deadline forward, so it runs from the
// latest query.
HarnessResult<void> PiSession::send_state_query(json::Object cmd, PendingRequest request) {
  auto id = process_->writer().send_command(std::move(cmd));
  if (!id) return harness_fail(std::move(id.error()));
  pending_.emplace(std::move(*id), std::move(request));
  reply_deadline_ = clock_.now() + timings_.state_reply_limit;
  return {};
}

rt::Awaitable<HarnessResult<void>> PiSession::apply_model_and_thinking(const SessionStart& start,
                                                                       std::vector<json::Value>& backlog) {
  // No model, or "default", leaves Pi's own choice alone.
  if (start.model && *start.model != "default") {
    json::Object models_cmd = command("get_available_models");
    auto models_op = request(*process_, std::move(models_cmd), backlog);
    auto models = co_await std::move(models_op);
    if (!models) co_return harness_fail(std::move(models.error()));
    auto picked = pick_model(*models, *start.model);
    if (!picked) co_return harness_fail(std::move(picked.error()));
    // Pi takes provider and id separately, which is why the chosen entry is needed and not just
    // the wanted name.
    json::Object set = command("set_model");
    set.set("provider", json::member_or_null(*picked, "provider"));
    set.set("modelId", json::member_or_null(*picked, "id"));
    auto done_op = request(*process_, std::move(set), backlog);
    auto done = co_await std::move(done_op);
    if (!done) co_return harness_fail(std::move(done.error()));
  }
  if (thinking_is_explicit(start)) {
    // Asked after `set_model`, so the levels come from a Pi that already uses the new model.
    json::Object levels_cmd = command("get_available_thinking_levels");
    auto levels_op = request(*process_, std::move(levels_cmd), backlog);
    auto levels = co_await std::move(levels_op);
    if (!levels) co_return harness_fail(std::move(levels.error()));
    auto level = pick_thinking_level(start, json::member_or_null(*levels, "levels"));
    if (!level) co_return harness_fail(protocol("Pi returned no supported thinking level"));
    json::Object set = command("set_thinking_level");
    set.set("level", *level);
    auto done_op = request(*process_, std::move(set), backlog);
    auto done = co_await std::move(done_op);
    if (!done) co_return harness_fail(std::move(done.error()));
  }
  co_return HarnessResult<void>{};
}

// Queue updates, UI requests and responses are dealt with here and return early. Other frames
// first update turn and marker state, then pass through the normalizer, and some of them finally
// trigger a state query.
rt::Awaitable<HarnessResult<void>> PiSession::handle_frame(json::Value frame) {
  const std::string type = json::string_member_or_empty(frame, "type");
  if (type == "queue_update") {
    std::vector<std::string> steering;
    if (const auto& list = json::member_or_null(frame, "steering"); list.is_array())
      for (const auto& item : list.as_array())
        if (item.is_string()) steering.push_back(item.as_string());
    // True only when the old list is a prefix of a longer new one: ["a"] to ["a","b"] counts,
    // while ["a","b"] to ["b"] is Pi taking a message out and does not.
    const bool grew = steering.size() > last_steering_.size() &&
                      std::equal(last_steering_.begin(), last_steering_.end(), steering.begin());
    if (grew && !markers_.empty()) {
      // The growth is credited to the newest marker, and only while its prompt is still
      // unanswered; otherwise the new item may come from elsewhere.
      const auto newest = markers_.back().generation;
      const bool prompt_pending = std::ranges::any_of(pending_, [newest](const auto& p) {
        const auto* prompt = std::get_if<pending::Prompt>(&p.second);
        return prompt && prompt->generation == newest;
      });
      if (prompt_pending) markers_.back().seen_in_queue = true;
    }
    last_steering_ = std::move(steering);
    co_return HarnessResult<void>{};
  }
  if (type == "extension_ui_request") {
    if (turn_active_) {
      process_->dialogs.handle_ui_request(process_->writer(), frame);
      if (json::string_member_or_empty(frame, "method") == "notify") {
        // A notification also shows up in the reply text on lines of its own: "Saved" becomes
        // "\nSaved\n".
        post(doc::event::TextDelta{"\n" + json::string_member_or_empty(frame, "message") + "\n"});
        if (auto sent = co_await flush(); !sent) co_return sent;
      }
    } else {
      // With no turn active, the request is handled without the input sink, so no dialog is put to
      // the user.
      auto bare = process_->dialogs.without_sink();
      bare.handle_ui_request(process_->writer(), frame);
      LOG_DEBUG(log_target, "Pi UI request outside a run", {"method", json::string_member_or_empty(frame, "method")});
    }
    co_return HarnessResult<void>{};
  }
  if (type == "response") {
    const auto* id = json::string_member(frame, "id");
    // Responses without an id, or with one not in `pending_`, are dropped; the answer to the
    // `clear_queue` sent by `interrupt` is one such.
    if (!id) co_return HarnessResult<void>{};
    auto it = pending_.find(*id);
    if (it == pending_.end()) co_return HarnessResult<void>{};
    // Taken out before handling. An emptiness check left in `pending_` would make `on_state_reply`
    // believe something else is outstanding and return without settling.
    PendingRequest request = std::move(it->second);
    pending_.erase(it);
    auto replying = handle_reply(std::move(request), frame);
    co_return co_await std::move(replying);
  }
  if (type == "agent_start") {
    // A run is about to add content, so any record of an empty session is cleared, even if this
    // run was not started by a prompt from here.
    auto folder = sessions_dir_;
    auto session = session_id_;
    std::function<HarnessResult<void>()> job = [folder, session] { return clear_empty_state(folder, session); };
    auto cleared = co_await records(job);
    if (!cleared) co_return cleared;
    if (!turn_active_) {
      // Pi began a run without an input from here. It becomes a turn of its own, with a fresh
      // generation, message id and `SessionStarted`.
      ++generation_;
      turn_active_ = true;
      reset_turn();
      assistant_message_id_ = new_uuid_string();
      {
      post_session_started(config_.model.value_or("default"));
      if (auto sent = co_await flush(); !sent) co_return sent;
    }
    }
  }
  if (type == "message_start" && json::string_member_or_empty(json::member_or_null(frame, "message"), "role") == "user") {
    // Done before the frame is normalized, so `Steered` and the new message id reach the consumer
    // ahead of the output that follows the echo.
    if (awaiting_first_echo_) awaiting_first_echo_ = false;
    else if (auto consumed = co_await consume_steer_marker(); !consumed) co_return consumed;
  }
  for (auto& event : normalizer_.normalize(frame)) post(std::move(event));
  if (auto sent = co_await flush(); !sent) co_return sent;
  if (type == "agent_settled") {
    // `agent_settled` alone does not end the turn; the state reply decides, since messages may
    // still be queued or a compaction running.
    if (auto sent = send_state_query(command("get_state"), pending::StateQuery{generation_}); !sent) co_return sent;
  } else if ((type == "compaction_end" || type == "auto_retry_end") && turn_active_) {
    // Pi is asked again only if the last state reply left the turn open. Without this query
    // nothing might prompt the next check.
    const bool was_busy = busy_;
    busy_ = false;
    if (was_busy)
      if (auto sent = send_state_query(command("get_state"), pending::StateQuery{generation_}); !sent) co_return sent;
  }
  co_return HarnessResult<void>{};
}

// A failed prompt or translated command is reported and the session goes on; a failed state or
// entries query ends it. Replies of an older generation have no further effect unless they report
// such a failure.
rt::Awaitable<HarnessResult<void>> PiSession::handle_reply(PendingRequest request, const json::Value& frame) {
  auto data = parse_response(frame);
  if (auto* prompt = std::get_if<pending::Prompt>(&request)) {
    if (!data) co_return co_await failed_prompt(prompt->generation, data.error());
    // Asked even on success, so a prompt that starts no run can still be settled.
    if (prompt->generation == generation_ && turn_active_)
      co_return send_state_query(command("get_state"), pending::StateQuery{prompt->generation});
    co_return HarnessResult<void>{};
  }
  if (auto* cmd = std::get_if<pending::CommandRequest>(&request)) {
    if (!data) co_return co_await failed_prompt(cmd->generation, data.error());
    if (cmd->generation != generation_) co_return HarnessResult<void>{};
    // The reply stands in for the user echo: it releases the opening prompt's flag or consumes the
    // front marker.
    awaiting_first_echo_ = false;
    if (auto consumed = co_await consume_steer_marker(); !consumed) co_return consumed;
    std::string text = data->is_null() ? "Pi command completed." : json::write(*data, json::Format::Pretty);
    {
      post(doc::event::TextDelta{std::move(text)});
      if (auto sent = co_await flush(); !sent) co_return sent;
    }
    co_return send_state_query(command("get_state"), pending::StateQuery{cmd->generation});
  }
  if (!data) co_return harness_fail(std::move(data.error()));
  if (auto* query = std::get_if<pending::StateQuery>(&request)) {
    if (query->generation == generation_ && turn_active_) co_return co_await on_state_reply(*data, CheckMode::ask_entries);
    co_return HarnessResult<void>{};
  }
  if (auto* entries = std::get_if<pending::EntriesQuery>(&request)) {
    if (entries->generation != generation_ || !turn_active_) co_return HarnessResult<void>{};
    // Empty means the entries are nothing but model and thinking level changes. A list with no
    // entries counts as empty as well, while a reply without a list does not.
    bool empty = false;
    if (const auto& list = json::member_or_null(*data, "entries"); list.is_array()) {
      empty = std::ranges::all_of(list.as_array(), [](const json::Value& e) {
        const auto type = json::string_member_or_empty(e, "type");
        return type == "model_change" || type == "thinking_level_change";
      });
    }
    // The state is fetched once more because Pi may have switched sessions or become busy while
    // the entries were on their way.
    co_return send_state_query(command("get_state"), pending::EmptinessCheck{entries->session_id, entries->generation, empty});
  }
  auto& check = std::get<pending::EmptinessCheck>(request);
  if (check.generation != generation_ || !turn_active_) co_return HarnessResult<void>{};
  // For the same session the verdict stands and the check does not repeat. Another or missing
  // session id makes the verdict void, and the entries are asked for anew.
  CheckMode mode = CheckMode::ask_entries;
  if (json::string_member_or_empty(*data, "sessionId") == check.session_id && json::string_member(*data, "sessionId"))
    mode = check.empty ? CheckMode::record_empty : CheckMode::record_nothing;
  co_return co_await on_state_reply(*data, mode);
}

// What a rejection means depends on the message. The opening prompt, or an input that started the
// turn, makes the turn itself errored; one steered into a running turn loses its marker and is
// reported, while the turn goes on.
rt::Awaitable<HarnessResult<void>> PiSession::failed_prompt(std::uint64_t generation, const HarnessError& error) {
  std::string message = error.text();
  auto it = std::ranges::find_if(markers_, [generation](const SteerMarker& m) { return m.generation == generation; });
  if (it != markers_.end()) {
    if (it == markers_.begin() && it->started_turn) {
      if (auto consumed = co_await consume_steer_marker(); !consumed) co_return consumed;
      normalizer_.turn_error = message;
    } else {
      markers_.erase(it);
    }
  } else if (awaiting_first_echo_) {
    awaiting_first_echo_ = false;
    normalizer_.turn_error = message;
  }
  {
      post(doc::event::Error{message});
      if (auto sent = co_await flush(); !sent) co_return sent;
    }
  // With the prompt gone, a fresh state reply is needed to find out whether the turn is over.
  if (generation == generation_ && turn_active_)
    co_return send_state_query(command("get_state"), pending::StateQuery{generation});
  co_return HarnessResult<void>{};
}

bool PiSession::has_pending_other_than_state_query() const {
  return std::ranges::any_of(pending_,
                             [](const auto& p) { return !std::holds_alternative<pending::StateQuery>(p.second); });
}

// First takes over session facts, then decides whether the turn can settle. It returns early while
// requests are pending, Pi is busy, queued messages are within their grace period or the emptiness
// check is unfinished.
rt::Awaitable<HarnessResult<void>> PiSession::on_state_reply(const json::Value& data, CheckMode mode) {
  const auto* id = json::string_member(data, "sessionId");
  if (!id || id->empty()) co_return harness_fail(protocol("Pi get_state omitted sessionId"));
  const bool changed = *id != session_id_;
  // Assigned before recording, because `record_file` files the path under the current id.
  session_id_ = *id;
  const auto* file = json::string_member(data, "sessionFile");
  if (file) {
    auto recorded = co_await record_file(*file);
    if (!recorded) co_return recorded;
  }
  if (changed) {
    const auto* model = json::string_member(json::member_or_null(data, "model"), "id");
    {
      // Pi may change sessions in mid-chat; the consumer learns the new id through another
      // `SessionStarted`.
      post_session_started(model ? *model : "default");
      if (auto sent = co_await flush(); !sent) co_return sent;
    }
  }
  if (const auto& compaction = json::member_or_null(data, "autoCompactionEnabled"); compaction.is_bool())
    auto_compaction_ = compaction.as_bool();
  if (auto window = json::uint_member(json::member_or_null(data, "model"), "contextWindow")) normalizer_.context_window = window;
  // Placed after the updates above, so session id, file and limits stay current even when settling
  // has to wait.
  if (has_pending_other_than_state_query()) co_return HarnessResult<void>{};

  const auto& streaming = json::member_or_null(data, "isStreaming");
  const auto& compacting = json::member_or_null(data, "isCompacting");
  // Idle needs an explicit false for both members; a missing or non-boolean value counts as busy
  // and keeps the turn open.
  const bool busy = !(streaming.is_bool() && !streaming.as_bool() && compacting.is_bool() && !compacting.as_bool());
  const std::uint64_t queued = json::uint_member(data, "pendingMessageCount").value_or(0);
  if (busy) {
    idle_deadline_.reset();
    busy_ = true;
    co_return HarnessResult<void>{};
  }
  if (queued > 0) {
    // The grace period starts at the first such reply and is not extended by later ones. With a
    // grace of 10s and a first reply at 0s, polling goes on until 10s; a reply at or after that
    // falls through to settling.
    if (!idle_deadline_) idle_deadline_ = clock_.now() + timings_.idle_grace;
    if (clock_.now() < *idle_deadline_) {
      busy_ = true;
      next_poll_ = clock_.now() + timings_.poll_interval;
      co_return HarnessResult<void>{};
    }
    LOG_WARN(log_target,
             fmt::format("Pi stayed idle with input queued for {}s; settling the turn",
                         std::chrono::duration_cast<std::chrono::seconds>(timings_.idle_grace).count()),
             {"queued", queued});
  }
  busy_ = false;
  const auto& messages = json::member_or_null(data, "messageCount");
  // A session with no messages and no file on disk may be empty, and `messageCount` alone is not
  // taken as proof: the entries are read first. An interrupted session skips this check.
  if (file && session_file_missing(*file) && messages.kind() == json::Kind::UInt && messages.as_uint() == 0 &&
      !interrupted_) {
    if (mode == CheckMode::ask_entries) {
      // The turn stays open across this detour; the emptiness reply comes back here with a
      // different mode, which avoids asking in a circle.
      co_return send_state_query(command("get_entries"), pending::EntriesQuery{session_id_, generation_});
    }
    if (mode == CheckMode::record_empty) {
      auto folder = sessions_dir_;
      auto state = data;
      auto cwd = std::filesystem::path(config_.cwd);
      std::function<HarnessResult<void>()> job = [folder, state, cwd] { return record_empty_state(folder, state, cwd); };
      auto recorded = co_await records(job);
      if (!recorded) co_return recorded;
    }
  }
  // Pi is idle, so the opening prompt's echo is no longer expected. Leaving the flag set would
  // block all later inputs.
  awaiting_first_echo_ = false;
  if (interrupted_) co_return co_await finish_turn();
  // A message that had entered Pi's queue but was not echoed would be lost without notice, so this
  // is an error and not a normal end.
  if (std::ranges::any_of(markers_, [](const SteerMarker& m) { return m.seen_in_queue; }))
    co_return harness_fail(protocol("Pi settled with unconsumed steering messages"));
  // The remaining markers were not seen in the queue. Consuming them still announces each one that
  // steered a running turn.
  while (!markers_.empty())
    if (auto consumed = co_await consume_steer_marker(); !consumed) co_return consumed;
  co_return co_await finish_turn();
}

rt::Awaitable<HarnessResult<void>> PiSession::consume_steer_marker() {
  // Callers rely on this being harmless without markers, as after an echo that belongs to no input
  // from here.
  if (markers_.empty()) co_return HarnessResult<void>{};
  const bool started_turn = markers_.front().started_turn;
  markers_.pop_front();
  // A message that started its own turn steered nothing: its reply is the
  // turn's first assistant message, not a new one.
  if (started_turn) co_return HarnessResult<void>{};
  // The event links the two messages: output so far belongs to the previous id, what follows to
  // the new one.
  auto previous = assistant_message_id_;
  assistant_message_id_ = new_uuid_string();
  post(doc::event::Steered{std::move(previous), assistant_message_id_});
  co_return co_await flush();
}

rt::Awaitable<HarnessResult<void>> PiSession::finish_turn() {
  // Makes a second call do nothing, so `run` can call this at the end whether or not the turn has
  // already settled.
  if (!turn_active_) co_return HarnessResult<void>{};
  turn_active_ = false;
  idle_deadline_.reset();
  next_poll_.reset();
  process_->dialogs.cancel_all(process_->writer());
  doc::event::Done done;
  // An interruption outranks an error in the status, though the error text is still passed along.
  if (interrupted_ || normalizer_.aborted) done.status = doc::DoneStatus::Interrupted;
  else if (normalizer_.turn_error) done.status = doc::DoneStatus::Errored;
  done.error = normalizer_.turn_error;
  // Left out when startup failed before Pi named a session.
  if (!session_id_.empty()) done.session_id = session_id_;
  post(std::move(done));
  co_return co_await flush();
}

// If the child exits within `exit_wait`, its status and stderr explain more than the channel error
// that followed from it. With no child, or one still running, the original text is used.
rt::Awaitable<std::string> PiSession::failure_message(const HarnessError& error) {
  if (process_->child) {
    auto& child = process_->child->child();
    auto waiting = rt::with_timeout(clock_, timings_.exit_wait, child.wait());
    auto waited = co_await std::move(waiting);
    if (waited) {
      // The stderr reader may lag behind the exit, so it is given time to finish before the tail
      // is read.
      co_await StderrTail::wait_flushed(process_->stderr_flushed, clock_);
      co_return exit_error_message("Pi", child.status(), process_->stderr_tail);
    }
  }
  co_return error.text();
}

// Runs after `body` has been cancelled and drains frames itself, so output Pi still produces up to
// the abort reaches the consumer.
rt::Awaitable<void> PiSession::interrupt() {
  // Set before any frame is handled: `on_state_reply` then skips the emptiness check and marker
  // rules, and `finish_turn` reports an interruption.
  interrupted_ = true;
  process_->dialogs.cancel_all(process_->writer());
  queued_.clear();
  markers_.clear();
  if (!turn_active_) co_return;
  (void)process_->writer().send_command(command("clear_queue"));
  // Queued after `clear_queue`, and the writer keeps that order, so Pi drops waiting messages
  // before it is told to abort.
  auto abort_id = process_->writer().send_command(command("abort"));
  if (!abort_id) co_return;
  // The captures live in this closure and not in the coroutine's frame, so the closure must stay a
  // named local until the wait below is over.
  auto until_answered = [this, id = *abort_id]() -> rt::Awaitable<void> {
    for (;;) {
      auto frame = co_await next_frame(*process_);
      if (!frame) co_return;
      // The abort id is not in `pending_`, so its response is recognised here. An answer without
      // success does not end the wait; the time limit then does, unless the channel fails first.
      if (json::string_member_or_empty(*frame, "type") == "response" && json::string_member_or_empty(*frame, "id") == id) {
        const auto& success = json::member_or_null(*frame, "success");
        if (success.is_bool() && success.as_bool()) co_return;
        continue;
      }
      auto handling = handle_frame(std::move(*frame));
      if (!co_await std::move(handling)) co_return;
    }
  };
  auto answering = rt::with_timeout(clock_, timings_.abort_wait, until_answered());
  (void)co_await std::move(answering);
}

// Wraps the session so that two tokens can cut it short, then picks the ending by which one fired.
rt::Awaitable<void> PiSession::run() {
  process_->dialogs.set_sink(sink_.input);
  auto interrupt_token = sink_.cancel;
  auto dropped = dropped_;
  auto work = rt::with_cancel(dropped, body());
  auto guarded = rt::with_cancel(interrupt_token, std::move(work));
  auto outcome = co_await std::move(guarded);
  // Checked before the interrupt token: with both cancelled, nobody is left to receive the output
  // that an orderly abort would wait for.
  if (dropped.is_cancelled()) {
    // Nobody reads the events any more: stop Pi and go.
  } else if (interrupt_token.is_cancelled()) {
    co_await interrupt();
  } else if (outcome && !*outcome) {
    auto describing = failure_message((*outcome).error());
    // Stored as the turn's error, so the failure reaches the consumer inside `Done`.
    normalizer_.turn_error = co_await std::move(describing);
  }
  // Stopping comes before the final `finish_turn`, so when that call sends `Done`, the shutdown
  // has already completed.
  auto stopping = process_->shutdown(timings_.stop_grace);
  co_await std::move(stopping);
  (void)co_await finish_turn();
}

}  // namespace

// Of the values of `pi_thinking`, only "off" counts as a choice here; anything else defers to
// `reasoning`.
bool thinking_is_explicit(const SessionStart& start) {
  if (start.reasoning) return true;
  const auto* option = start.model_options.find("pi_thinking");
  return option && option->is_string() && option->as_string() == "off";
}

// Picks the wanted level or the nearest weaker one offered. "xhigh" with "off", "low" and "medium"
// on offer tries "xhigh" and "high", then returns "medium". Stronger levels are not tried, so an
// offer of just "max" gives nothing. An explicit "off" wins over `reasoning`.
std::optional<std::string> pick_thinking_level(const SessionStart& start, const json::Value& offered) {
  std::string wanted = "off";
  const auto* option = start.model_options.find("pi_thinking");
  if (!(option && option->is_string() && option->as_string() == "off") && start.reasoning)
    wanted = json::to_value(*start.reasoning).as_string();
  auto at = std::ranges::find(thinking_ladder, wanted);
  if (at == thinking_ladder.end()) at = thinking_ladder.end() - 1;  // ultra and beyond: the top
  std::set<std::string> offers;
  if (offered.is_array())
    for (const auto& l : offered.as_array())
      if (l.is_string()) offers.insert(l.as_string());
  // The loop has no condition of its own: the check against the first rung comes before the
  // decrement, so the iterator does not step below the array.
  for (auto it = at;; --it) {
    if (offers.contains(std::string(*it))) return std::string(*it);
    if (it == thinking_ladder.begin()) return std::nullopt;
  }
}

// An exact "provider/id" match wins. Otherwise the name must fit exactly one model by `has_id`: if
// two providers both offer "m1", asking for "m1" fails, while "a/m1" selects the one from "a".
HarnessResult<json::Value> pick_model(const json::Value& data, const std::string& wanted) {
  const auto& models = json::member_or_null(data, "models");
  if (!models.is_array()) return harness_fail(HarnessError::protocol("Pi returned no models"));
  for (const auto& m : models.as_array())
    if (json::string_member_or_empty(m, "provider") + "/" + json::string_member_or_empty(m, "id") == wanted) return m;
  // Points into `data` and is copied on return, so the result does not depend on the caller's
  // reply object.
  const json::Value* only = nullptr;
  std::size_t matches = 0;
  for (const auto& m : models.as_array()) {
    if (!has_id(m, wanted)) continue;
    only = &m;
    ++matches;
  }
  if (matches != 1) return harness_fail(HarnessError::protocol("Pi model is not available: " + wanted));
  return *only;
}

// Takes the hand-over by value and keeps the session in its own frame, so both live until `run`
// has finished.
rt::Awaitable<void> session_task(PiSessionHandOver hand_over) {
  PiSession session(std::move(hand_over));
  co_await session.run();
}

}  // namespace tessarin::harness::pi
