/*
 * Titles chats with a short agent run and carries the title over to the chat's branch.
 * consider_chat does the quick checks, takes the chat's guard and spawns title_in_background,
 * which runs generate_chat_title, stores the title and then starts rename_branch. Title runs are
 * tracked in background_, which a stop aborts; renames and row stamps are tracked in moves_, which
 * a stop only waits for. A rename is noted before git runs, and the note is forgotten only after
 * the row is stamped, so an interrupted move can still be settled later.
 */
#include "engine/sessions/titles.hpp"

#include <utility>

#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/git/cut_moves.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/repos/chat_worktrees.hpp"
#include "engine/repos/repo_queries.hpp"
#include "engine/sessions/agent_env.hpp"
#include "harness/adapter/event_stream.hpp"
#include "harness/masking/redact.hpp"

namespace tessarin::engine::sessions {
namespace {

constexpr std::string_view log_target = "tessarin_engine::sessions";
constexpr std::size_t max_title_chars = 80;
// Applied in consider_chat only; generate_chat_title sends the source text it is given uncut.
constexpr std::size_t max_source_chars = 1000;
// Only branches under this prefix are renamed; a chat on any other branch gets a title and keeps
// its branch name.
constexpr std::string_view branch_prefix = "tessarin/";

// A title run asks nothing of the user.
class NoQuestions final : public harness::UserInputRequester {
public:
  harness::AnswerReceiver request(std::vector<doc::UserInputQuestion>) override {
    auto shot = rt::oneshot<std::vector<doc::UserInputAnswer>>();
    return std::move(shot.receiver);  // its sender is dropped: closes unanswered
  }
};

// The size check keeps one character from serving as both ends: a lone quote mark is shorter than
// the pair and stays as it is.
std::string_view strip_pair(std::string_view text, std::string_view open, std::string_view close) {
  if (text.size() >= open.size() + close.size() && text.starts_with(open) && text.ends_with(close))
    return text::trim(text.substr(open.size(), text.size() - open.size() - close.size()));
  return text;
}

// The answer arrives in pieces, so the text deltas are joined in order without a separator; events
// of other kinds add nothing.
std::string title_text(const std::vector<doc::AgentEvent>& events) {
  std::string answer;
  for (const auto& event : events)
    if (const auto* delta = std::get_if<doc::event::TextDelta>(&event)) answer += delta->text;
  return answer;
}

}  // namespace

// A moved-from Held has no owner and releases nothing, so handing the guard on to a task frees the
// chat once, when the last holder goes. The TitleGuards must outlive its holders, as the
// destructor locks its mutex.
TitleGuards::Held::~Held() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mutex_);
  if (auto it = owner_->writing_.find(chat_id_); it != owner_->writing_.end()) owner_->writing_.erase(it);
}

std::optional<TitleGuards::Held> TitleGuards::take(std::string_view chat_id) {
  std::lock_guard lock(mutex_);
  // The insert is test and claim in one step under the lock: of two callers for the same chat, one
  // gets false and leaves with none.
  if (!writing_.emplace(chat_id).second) return std::nullopt;
  return std::optional<Held>(std::in_place, *this, std::string(chat_id));
}

bool TitleGuards::held(std::string_view chat_id) const {
  std::lock_guard lock(mutex_);
  return writing_.contains(chat_id);
}

// Works by narrowing a view of the answer, and the order of the steps matters. From ## Title: "Fix
// login." the heading marks go first, then the label, then the quotes, and only then is the period
// at the end and can be dropped, which leaves Fix login.
std::string clean_title(std::string_view answer) {
  std::string_view line;
  while (!answer.empty()) {
    auto end = answer.find('\n');
    line = text::trim(answer.substr(0, end));
    answer = end == std::string_view::npos ? std::string_view{} : answer.substr(end + 1);
    if (!line.empty()) break;
  }
  while (line.starts_with('#')) line.remove_prefix(1);
  line = text::trim(line);
  if (line.size() > 6 && text::ascii_lower(line.substr(0, 6)) == "title:") line = text::trim(line.substr(6));
  // Each pair is tried once, in this order, so double quotes around single quotes both come off.
  for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"\"", "\""}, {"'", "'"}, {"`", "`"},
                             {"\u201c", "\u201d"}, {"**", "**"}})
    line = strip_pair(line, open, close);
  while (line.ends_with('.') && !line.ends_with("...")) line.remove_suffix(1);
  // An ellipsis stays, while one or two closing periods are removed.
  line = text::trim(line);
  std::string out;
  // Counts code points, not bytes, and moves by whole ones, so the cut at 80 never splits a UTF-8
  // sequence. A control character is left out but still counts towards the 80.
  for (std::size_t pos = 0, chars = 0; pos < line.size() && chars < max_title_chars; ++chars) {
    auto c = text::code_point_at(line, pos);
    if (!text::is_control(c.value)) out.append(line.substr(pos, c.size));
    pos += c.size;
  }
  // The cut can fall right after a space, hence one more trim.
  return std::string(text::trim(out));
}

std::string title_prompt(std::string_view source_text) {
  std::string prompt =
      "Write a title for the coding conversation that begins with the message below. Answer with the title alone: "
      "at most six words, no quotes, no punctuation at the end.\n\n<message>\n";
  prompt += source_text;
  prompt += "\n</message>";
  return prompt;
}

std::shared_ptr<TitleService> TitleService::create(TitleServiceOptions options) {
  // The constructor is private, so make_shared could not call it; a shared_ptr must own the
  // service because its tasks use shared_from_this.
  return std::shared_ptr<TitleService>(new TitleService(std::move(options)));
}

TitleService::TitleService(TitleServiceOptions options) : opts_(std::move(options)) {}

harness::TitleSettings TitleService::settings() const {
  std::lock_guard lock(settings_mu_);
  return opts_.settings;
}

// The lock covers only the assignment. The callback runs after it is released, so it may call
// settings() without a deadlock.
void TitleService::set_settings(harness::TitleSettings settings) {
  {
    std::lock_guard lock(settings_mu_);
    opts_.settings = settings;
  }
  if (opts_.save_settings) opts_.save_settings(settings);
}

// Failures to start, timeouts and error events become errors, while a run that ends without usable
// text gives an empty optional. Callers rely on the difference: the first is logged or reported,
// the second means there is nothing to store.
rt::Awaitable<Result<std::optional<std::string>>> TitleService::generate_chat_title(std::string chat_id,
                                                                                   harness::HarnessKind kind,
                                                                                   std::string source_text,
                                                                                   std::string cwd) {
  // One copy for the whole run: a settings change meanwhile affects the next run only.
  auto chosen = settings();
  auto title_kind = chosen.harness.value_or(kind);
  auto ready = opts_.harnesses->get_when_ready(title_kind);
  // The lease is a local, so it is held until this coroutine returns, past the reading of the
  // events.
  auto lease = co_await std::move(ready);
  auto found = co_await opts_.harnesses->get(title_kind);
  if (!found) co_return fail(harness::scrub_tokens(found.error().text()));

  harness::SessionStart start;
  start.prompt = title_prompt(source_text);
  // A model counts only together with a chosen agent; on its own it would be applied to whatever
  // kind the chat happens to use.
  start.model = chosen.harness ? chosen.model : std::nullopt;
  start.cwd = std::move(cwd);
  // The run works in the chat's own directory, where writing a title must change nothing.
  start.sandbox = harness::SandboxMode::ReadOnly;
  start.harness = title_kind;
  start.env = without_engine_secrets(std::move(start.env));
  if (opts_.run_gate) {
    auto prepared = co_await opts_.run_gate->prepare(title_kind, start);
    if (!prepared) co_return fail(prepared.error().message());
  }

  harness::EventSink sink;
  sink.input = std::make_shared<NoQuestions>();
  // Nothing is sent on this channel; the local keeps the rest of it in the frame until the run is
  // over.
  auto commands = rt::channel<harness::SessionInput>(1);
  sink.commands = std::move(commands.receiver);
  auto run = (*found)->generate_title(std::move(start), std::move(sink));
  // The limit applies to the start and again to reading the events, so with the default of two
  // minutes these steps may take up to four. The outer result is the timeout's, the inner one the
  // agent's.
  auto started = co_await rt::with_timeout(opts_.clock.get(), opts_.time_limit, std::move(run));
  if (!started) co_return fail(started.error().message());
  if (!*started) co_return fail(harness::scrub_tokens(started->error().text()));
  auto read = harness::collect(***started);
  auto events = co_await rt::with_timeout(opts_.clock.get(), opts_.time_limit, std::move(read));
  if (!events) co_return fail(events.error().message());
  // One error event discards the run, even when title text came before it.
  for (const auto& event : *events)
    if (const auto* error = std::get_if<doc::event::Error>(&event)) co_return fail(error->message);
  auto title = clean_title(title_text(*events));
  LOG_DEBUG(log_target, "title run finished", {"chat", chat_id}, {"empty", title.empty()});
  if (title.empty()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::move(title));
}

void TitleService::consider_chat(std::string_view chat_id, harness::HarnessKind kind, std::string_view prompt_text,
                                 std::string_view cwd) {
  if (!opts_.registry || text::trim(prompt_text).empty()) return;
  auto row = opts_.registry->chat_run_row(chat_id);
  if (!row || !*row) return;
  // A title of blanks only counts as no title.
  if ((*row)->title && !text::trim(*(*row)->title).empty()) return;
  // Taken before the spawn, so a second call for this chat leaves here while the first task is
  // still waiting or running.
  auto guard = guards_.take(chat_id);
  if (!guard) return;
  // The task outlives this call, so the views are copied into strings.
  auto work = title_in_background(std::move(*guard), std::string(chat_id), kind,
                                  std::string(text::first_chars(prompt_text, max_source_chars)),
                                  std::string(cwd));
  (void)background_.spawn(opts_.executor, std::move(work));
}

rt::Awaitable<void> TitleService::title_in_background([[maybe_unused]] TitleGuards::Held guard, std::string chat_id,
                                                      harness::HarnessKind kind, std::string source_text,
                                                      std::string cwd) {
  auto self = shared_from_this();
  // cwd is passed as a copy because it is the fallback for the rename below.
  auto made = co_await generate_chat_title(chat_id, kind, std::move(source_text), cwd);
  if (!made) {
    LOG_WARN(log_target, "chat title failed", {"chat", chat_id}, {"error", made.error().chain_text()});
    co_return;
  }
  if (!*made) co_return;
  // The user may have named the chat meanwhile: that name stays.
  auto row = opts_.registry->chat_run_row(chat_id);
  if (!row || !*row || ((*row)->title && !text::trim(*(*row)->title).empty())) co_return;
  auto titled = co_await opts_.registry->set_chat_title(chat_id, **made);
  if (!titled) {
    LOG_WARN(log_target, "chat title not stored", {"chat", chat_id}, {"error", titled.error().chain_text()});
    co_return;
  }
  // Without a stored title the branch keeps its name too.
  if (!*titled) co_return;
  LOG_INFO(log_target, "chat titled", {"chat", chat_id});

  // The branch is renamed where the chat's row says its checkout is.
  const auto& branch = (*row)->branch;
  if ((*row)->cwd) cwd = *(*row)->cwd;
  if (!branch || !branch->starts_with(branch_prefix) || cwd.empty()) co_return;
  auto wanted = repos::branch_for_title(**made);
  if (wanted == *branch) co_return;
  // Once begun, a rename runs to its end and its row's stamp: a stop waits
  // for it rather than leave it to the next start.
  auto rename = [self, chat_id = std::move(chat_id), cwd = std::move(cwd), from = *branch,
                 wanted = std::move(wanted)]() -> rt::Awaitable<void> {
    co_await self->rename_branch(chat_id, cwd, from, wanted);
  };
  co_await moves_.spawn(opts_.executor, std::move(rename)).join();
}

// Ends in one of three ways: git succeeds and the row is stamped with `wanted`; git fails with no
// note and the row stays as it is; git fails with a note, and the move is settled first and the
// row stamped with the result.
rt::Awaitable<void> TitleService::rename_branch(std::string chat_id, std::string cwd, std::string branch,
                                                std::string wanted) {
  auto options = git::query_options(opts_.clock.get(), opts_.env);
  auto taken = co_await repos::ref_exists(cwd, wanted, options);
  // A taken name is not varied; the chat just keeps its present branch.
  if (taken) co_return;
  // Noted by the carry before it writes anything: a move cut here is the
  // next start's to settle, and its note goes only once the row names the
  // branch the move ended on.
  std::optional<git::BranchMoves::Expected> expected;
  if (opts_.branch_moves) expected.emplace(git::BranchMoves::expect(opts_.branch_moves, cwd, branch, wanted, chat_id));
  auto args = git::git_args("branch", "-m", branch, wanted);
  auto renamed = co_await git::git(std::filesystem::path(cwd), std::move(args), options);
  git::branch_move_reached("carried");
  std::optional<std::pair<std::filesystem::path, git::BranchMoveNote>> noted;
  // Read after success as well, because stamp_moved needs the note's path to remove it.
  if (expected) noted = expected->noted();
  std::optional<std::filesystem::path> note;
  if (noted) note = noted->first;
  if (renamed) co_return co_await stamp_moved(std::move(chat_id), std::move(wanted), std::move(note));
  LOG_WARN(log_target, "chat branch rename failed", {"chat", chat_id}, {"error", renamed.error().chain_text()});
  // Refused before its first write: nothing moved.
  if (!noted) co_return;
  // Cut part-way: finished or undone now, as a start would.
  auto settle = [move = noted->second] { return git::settle_branch_move(move); };
  auto settled = co_await rt::run_blocking(std::move(settle));
  if (!settled) {
    LOG_WARN(log_target, "a part-way branch rename is left to the next start", {"chat", chat_id},
             {"error", settled.error().chain_text()});
    co_return;
  }
  // The settled name is stamped rather than `wanted`, as an undone move ends on the old branch.
  co_await stamp_moved(std::move(chat_id), std::move(*settled), std::move(note));
}

// The stamp comes before the forgetting: were the note removed first and the store then failed,
// nothing would tell the next start which branch the row should name.
rt::Awaitable<void> TitleService::stamp_moved(std::string chat_id, std::string branch,
                                              std::optional<std::filesystem::path> note) {
  auto stamped = co_await opts_.registry->set_chat_branch(chat_id, std::move(branch));
  if (!stamped) {
    LOG_WARN(log_target, "the chat's moved branch is not stored: the next start stamps it", {"chat", chat_id},
             {"error", stamped.error().chain_text()});
    co_return;
  }
  git::branch_move_reached("stamped");
  if (note) {
    auto forget = [note = std::move(*note)] { git::BranchMoves::forget(note); };
    (void)co_await rt::run_blocking(std::move(forget));
  }
}

// Does nothing without both the notes and a registry. The stamps go to moves_, so a stop lets them
// finish.
void TitleService::stamp_settled_moves() {
  if (!opts_.branch_moves || !opts_.registry) return;
  for (auto& move : opts_.branch_moves->settled()) {
    auto stamp = [self = shared_from_this(), move = std::move(move)]() -> rt::Awaitable<void> {
      co_await self->stamp_moved(move.chat_id, move.branch, move.note);
    };
    (void)moves_.spawn(opts_.executor, std::move(stamp));
  }
}

rt::Awaitable<void> TitleService::idle() {
  // Titles first: a running one can still add a rename to moves_, which the opposite order could
  // miss.
  co_await background_.wait();
  co_await moves_.wait();
}

rt::Awaitable<void> TitleService::stop() {
  // Once the aborted titles are gone, none of them can begin another rename, and the wait on
  // moves_ covers those already begun.
  background_.abort_all();
  co_await background_.wait();
  co_await moves_.wait();
}

}  // namespace tessarin::engine::sessions
