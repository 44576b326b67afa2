/*
 * Repeats one round, chats first by path text and then spaces through an awaited check, until an
 * entry vouches for the folder or the time is up. Between rounds the coroutine waits on both
 * watches, for no longer than what is left of the deadline.
 */
#include "engine/files/known_checkout.hpp"

#include <chrono>

#include "base/runtime/errors.hpp"
#include "base/runtime/select.hpp"
#include "engine/repos/checkout_auth.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::files {

namespace {

// Turns "/w/a/" into "/w/a". The has_relative_path test stops at "/", which is its own parent and
// would keep the loop going forever.
std::filesystem::path without_trailing_slash(std::filesystem::path p) {
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

bool same_folder(const std::string& a, const std::string& b) {
  return a == b || without_trailing_slash(a) == without_trailing_slash(b);
}

}  // namespace

rt::Awaitable<Result<std::string>> ensure_known_checkout(const TargetContext& context, std::string cwd,
                                                                const rt::Clock& clock) {
  const auto deadline = clock.now() + std::chrono::milliseconds(250);
  auto chats = context.registry->watch_chats();
  auto spaces = context.registry->watch_spaces();
  const auto& device = context.repos->device_id;
  rt::Select select;
  for (;;) {
    auto chat_list = chats.get();
    auto space_list = spaces.get();
    if (chat_list)
      for (const auto& chat : *chat_list)
        if (chat.device_id == device && chat.cwd && same_folder(*chat.cwd, cwd)) co_return cwd;
    if (space_list)
      for (const auto& space : *space_list) {
        if (space.device_id != device) continue;
        auto found = co_await repos::authorize_checkout(space.path, cwd, git::query_options(clock, context.repos->env));
        if (found) co_return cwd;
      }
    // The deadline is tested after a full round, so the lists are looked at once however slow the
    // space checks are.
    auto left = deadline - clock.now();
    if (left <= rt::Duration::zero()) break;
    auto change = co_await rt::with_timeout(clock, left, select.ready(chats, spaces));
    if (!change) break;
  }
  co_return fail(Error::bad_params("cwd is not a known checkout on this device"));
}

}  // namespace tessarin::engine::files
