/*
 * Reads the child's standard error until it ends or a read fails, and passes an accepted link to
 * the owner through the shared flag and slot.
 */
#include "harness/lines/sign_in_watch.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "harness/launch/sign_in_link.hpp"
#include "harness/lines/lossy_lines.hpp"
#include "harness/masking/redact.hpp"

namespace tessarin::harness::acp {

constexpr std::string_view log_target = "tessarin_harness::acp";

boost::asio::awaitable<void> signin_stderr_watch(fs::UniqueFd pipe, SignInWatch watch) {
  LossyLines lines(std::move(pipe));
  for (;;) {
    auto line = co_await lines.next_line();
    if (!line || !*line) co_return;
    LOG_DEBUG(log_target, fmt::format("sign-in stderr: {}", redact::redact_text(**line)));
    auto link = extract_url(**line);
    if (!link) continue;
    if (watch.accept && !watch.accept(*link)) continue;
    // Claimed only after the accept check, so a rejected link does not use up the flag; while it
    // stays set, later links are dropped.
    if (watch.taken->exchange(true)) continue;
    std::lock_guard lock(watch.slot->mutex);
    if (watch.replace || !watch.slot->link) watch.slot->link = std::move(*link);
  }
}

}  // namespace tessarin::harness::acp
