// Every turn the host starts: the chat's conversation source is stamped
// first, then the session runtime takes the turn.
#include "base/log/log.hpp"
#include "engine/git/checkout_probe.hpp"
#include "engine/repos/find_checkout.hpp"
#include "engine/sessions/turn_preparation.hpp"

namespace tessarin::engine::sessions {

rt::Awaitable<Result<std::string>> TurnPreparation::start_turn(std::string chat_id, doc::HarnessKind kind,
                                                               harness::SessionStart request,
                                                               std::optional<std::string> message_id, StartFacts facts) {
  // Without the folder the job made, the chat's text stands for it as it is.
  co_await stamp_conversation_source(chat_id, request.cwd, facts.folder.value_or(request.cwd), std::move(facts.source));
  TurnStart start{.chat_id = std::move(chat_id), .kind = kind, .request = std::move(request),
                  .message_id = std::move(message_id)};
  if (facts.folder) {
    start.request.cwd = std::move(*facts.folder);
    start.folder_ready = true;
  }
  auto holder = table();
  if (!holder) co_return fail("the engine is shutting down");
  co_return co_await holder->start_turn(std::move(start));
}

bool TurnPreparation::stamps_source(const std::string& cwd) const {
  auto host = links_.host.lock();
  return host && host->standalone() == 0 && links_.repos && links_.registry && !cwd.empty();
}

rt::Awaitable<void> TurnPreparation::stamp_conversation_source(std::string chat_id, std::string cwd,
                                                               std::string folder_text,
                                                               std::optional<git::CheckoutProbe> probed) {
  if (!stamps_source(cwd)) co_return;
  std::filesystem::path folder = std::move(folder_text);
  // A folder given by a form no path was made of ("~" without a home) is
  // not looked for beside the engine's own working folder.
  if (!folder.is_absolute()) co_return;
  auto host = links_.host.lock();
  if (!host) co_return;
  // Awaited apart: GCC 12 ends a conditional's awaited operand too early.
  std::optional<git::CheckoutHead> found;
  if (probed) found = co_await repos::checkout_head_after(*links_.repos, std::move(folder), std::move(*probed));
  else found = co_await repos::find_checkout_head(*links_.repos, std::move(folder));
  if (!found) co_return;
  ChatCheckout source{.checkout_id = git::path_text(found->checkout.root),
                      .repo_root = git::path_text(found->checkout.git_dir),
                      .cwd = std::move(cwd),
                      .branch = std::move(found->branch),
                      .head_sha = std::move(found->head_sha),
                      .observed_at = proto::UtcTime{Timestamp(std::chrono::milliseconds(host->clock().wall_ms()))}};
  links_.registry->stamp_conversation_source(chat_id, source);
}

}  // namespace tessarin::engine::sessions
