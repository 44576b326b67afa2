/*
 * Runs synchronous row writers under a recording, then waits until the record they filled is kept.
 * write_kept does both steps; the title and branch writers reach it through keep_guarded, which
 * carries their bool across the wait, while the worktree writer calls it directly because it has
 * several writes and an error of its own to report. Closures may refer to the caller's coroutine
 * frame, which lives until write_kept completes.
 */
#include "engine/workspace/kept_writers.hpp"

#include <functional>
#include <utility>

#include "engine/workspace/row_writers.hpp"

namespace tessarin::engine::workspace {

rt::Awaitable<Result<void>> write_kept(std::shared_ptr<Registry> registry, std::function<void()> write) {
  registry::WriteRecord record;
  {
    // The recording must end before the record is moved into keep and before the coroutine can
    // suspend.
    Registry::RecordedChanges recording(record);
    write();
  }
  co_return co_await registry->keep(std::move(record));
}

namespace {

// A guarded writer (whether it wrote), kept.
rt::Awaitable<Result<bool>> keep_guarded(std::shared_ptr<Registry> registry, std::function<bool()> guarded) {
  bool wrote = false;
  std::function<void()> write = [&] { wrote = guarded(); };
  auto kept = co_await write_kept(std::move(registry), std::move(write));
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  co_return wrote;
}

}  // namespace

rt::Awaitable<Result<bool>> keep_chat_title(std::shared_ptr<Registry> registry, std::string chat_id, std::string title) {
  // Taken before the move, since registry is null afterwards; write_kept holds the host while the
  // closure uses this reference.
  auto& host = *registry;
  return keep_guarded(std::move(registry), [&host, chat_id = std::move(chat_id), title = std::move(title)]() mutable {
    return set_chat_title(host, chat_id, std::move(title));
  });
}

rt::Awaitable<Result<bool>> keep_chat_branch(std::shared_ptr<Registry> registry, std::string chat_id,
                                             std::string branch) {
  auto& host = *registry;
  return keep_guarded(std::move(registry), [&host, chat_id = std::move(chat_id), branch = std::move(branch)]() mutable {
    return set_chat_branch(host, chat_id, std::move(branch));
  });
}

rt::Awaitable<Result<void>> keep_chat_worktree(std::shared_ptr<Registry> registry, std::string chat_id,
                                               std::string folder, std::string branch) {
  Result<void> made;
  std::function<void()> write = [&] {
    made = ensure_chat_row(*registry, chat_id, folder);
    if (!made) return;
    (void)set_chat_cwd(*registry, chat_id, std::move(folder));
    (void)set_chat_branch(*registry, chat_id, std::move(branch));
  };
  // registry is copied here, not moved, because write dereferences it when it runs.
  auto kept = co_await write_kept(registry, std::move(write));
  // A row that could not be made wrote nothing, and its error tells why.
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return kept;
}

}  // namespace tessarin::engine::workspace
