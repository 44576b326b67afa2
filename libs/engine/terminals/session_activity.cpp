#include "engine/terminals/session_activity.hpp"

namespace tessarin::engine::terminals {

void track_session_activity(Terminals& terminals, const SessionActivitySink& sink) {
  std::map<std::string, registry::TerminalActivity, std::less<>> by_chat;
  for (auto& entry : terminals.activity().get()) by_chat.emplace(std::move(entry.chat_id), std::move(entry.activity));
  if (sink.put) sink.put(by_chat);
  if (sink.session_times) terminals.set_session_times(sink.session_times());
}

rt::Awaitable<void> session_activity_loop(std::weak_ptr<Terminals> weak, SessionActivitySink sink,
                                          const rt::Clock& clock) {
  for (;;) {
    co_await clock.sleep_until(clock.now() + session_activity_period);
    auto terminals = weak.lock();
    if (!terminals) co_return;
    track_session_activity(*terminals, sink);
  }
}

}  // namespace tessarin::engine::terminals
