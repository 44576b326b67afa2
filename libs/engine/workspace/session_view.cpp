/*
 * Keeps a merged list of agent sessions up to date from two watched sources. watch_sessions
 * publishes a first merge at once, then hands both sources to run_session_view, which sends a
 * whole new list after a change in either. build_session_view does the merging and keeps no state
 * between calls.
 */
#include "engine/workspace/session_view.hpp"

#include <algorithm>
#include <map>

#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::engine::workspace {

namespace {

SessionList merged(std::string_view device_id, const SessionList& registry_rows, const SessionList& live) {
  return std::make_shared<const std::vector<registry::Session>>(build_session_view(device_id, *registry_rows, *live));
}

rt::Awaitable<void> run_session_view(std::string device_id, rt::WatchReceiver<SessionList> registry_rows,
                                     rt::WatchReceiver<SessionList> live, rt::WatchSender<SessionList> out,
                                     std::weak_ptr<void> interest) {
  rt::Select select;
  for (;;) {
    const auto which = co_await select.ready(registry_rows, live);
    // The index follows the argument order of ready, so 0 is the registry. next() then takes up
    // the change, and false from it ends the task.
    auto& source = which == 0 ? registry_rows : live;
    if (!co_await source.next()) co_return;
    if (interest.expired()) co_return;
    out.send(merged(device_id, registry_rows.get(), live.get()));
  }
}

}  // namespace

std::vector<registry::Session> build_session_view(std::string_view device_id,
                                                  const std::vector<registry::Session>& registry_rows,
                                                  const std::vector<registry::Session>& live) {
  std::map<std::string_view, const registry::Session*> by_chat;
  // This device's own registry rows are left out, so a session gone from `live` does not linger
  // through its stored row.
  for (const auto& s : registry_rows)
    if (s.device_id != device_id) by_chat.insert_or_assign(s.chat_id, &s);
  for (const auto& s : live) by_chat.insert_or_assign(s.chat_id, &s);
  std::vector<registry::Session> out;
  out.reserve(by_chat.size());
  for (const auto& [id, s] : by_chat) out.push_back(*s);
  return out;
}

SessionViewWatch watch_sessions(WorkspaceHost& host, rt::WatchReceiver<SessionList> live) {
  auto registry_rows = host.watch_registry_sessions();
  rt::WatchSender<SessionList> out(merged(host.device_id(), registry_rows.get(), live.get()));
  auto receiver = out.subscribe();
  // The task holds this weakly, so the caller's handle alone decides how long updates go on.
  auto interest = std::make_shared<int>(0);
  if (host.options().executor)
    (void)rt::spawn(host.options().executor,
                    run_session_view(host.device_id(), std::move(registry_rows), std::move(live), std::move(out),
                                     interest));
  return SessionViewWatch{std::move(receiver), std::move(interest)};
}

}  // namespace tessarin::engine::workspace
