// The user-message stage of a run: the resume marker, then the user's
// message in the chat, in one job on the blocking pool (a crash once the
// message stands in the chat must leave a run to resume), then the start;
// a start that dispatched nothing takes the marker back.
#include <algorithm>
#include <atomic>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/sessions/transcript.hpp"
#include "engine/sessions/turn_preparation.hpp"

namespace tessarin::engine::sessions {

namespace {
constexpr std::string_view log_target = "tessarin_engine::sessions";
}  // namespace

Result<void> write_user_message(dochost::DocHost& host, dochost::OpenChat& chat, const std::string& message_id,
                                const std::string& text, std::int64_t issued_at) {
  auto at = std::min(host.clock().wall_ms(), issued_at);
  return user_message_if_new(*chat.doc, message_id, text, at, host.device_id());
}

rt::Awaitable<Result<void>> TurnPreparation::write_and_start(Run& run, doc::HarnessKind kind) {
  const auto& chat_id = run.chat->chat_id;
  const auto& payload = run.payload;
  auto holder = table();
  if (const auto pause = holder->timings().test_pause_before_user_message) co_await rt::sleep(holder->clock(), *pause);
  // The resume marker goes first, in the same job: a crash once the message
  // stands in the chat must leave a run to resume.
  // The same job reads what the start would go to the pool for next: the
  // working folder, then its checkout for the source stamp.
  struct Written {
    Result<void> message;
    StartFacts facts;
  };
  auto marked = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const repos::RepoContext> repos;
  if (stamps_source(run.request.cwd)) repos = links_.repos;
  auto write = [host = run.host, chat = run.chat, holder, marked, kind, request = run.request, id = payload.message_id,
                at = run.command.issued_at, repos] {
    marked->store(holder->mark_turn_start(chat->chat_id, id, kind, request));
    Written out{write_user_message(*host, *chat, id, request.prompt, at), {}};
    // A folder that cannot be made is left to the start, which reports it.
    if (auto folder = holder->chat_folder(request.cwd)) out.facts.folder = std::move(*folder);
    // The checkout is the one of the folder the agent runs in ("~/repo" is
    // the home folder's repo), so the probe reads the folder made.
    if (repos && out.facts.folder)
      out.facts.source = git::probe_checkout(repos->device_id, *out.facts.folder, repos->env);
    return out;
  };
  auto done = co_await rt::run_blocking(std::move(write));
  Result<void> written = done ? std::move(done->message) : Result<void>(std::unexpected(std::move(done.error())));
  if (!written)
    LOG_WARN(log_target, "canonical user-message write failed", {"chat", chat_id}, {"error", written.error().chain_text()});
  std::optional<std::string> message_id = payload.message_id;
  // Named: GCC 12 destroys a conditional's temporary in an awaited call's
  // arguments twice.
  StartFacts facts;
  if (done) facts = std::move(done->facts);
  auto started = co_await start_turn(chat_id, kind, std::move(run.request), std::move(message_id), std::move(facts));
  if (marked->load() && (!started || started->empty())) holder->unmark_turn_start(chat_id);
  else if (marked->load()) (void)holder->take_turn_start_mark(chat_id, payload.message_id);
  if (!started) co_return fail(std::move(started.error()));
  co_return Result<void>{};
}

}  // namespace tessarin::engine::sessions
