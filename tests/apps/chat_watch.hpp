// A chat's messages as a running engine's WatchDocMessages stream shows
// them, for the end-to-end tests of chats: open the watch, read its items
// until the transcript says enough, and the usual "replies settled" check.
//
// Header-only; used from the test's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "engine_process.hpp"
#include "support/transcript.hpp"

namespace tessarin::apps::testing {

// Opens a watch of the chat's messages into `transcript`; its stream id.
inline std::uint64_t watch_messages(RunningEngine& engine, test::Transcript& transcript, const std::string& chat) {
  auto id = engine.next_id++;
  engine.client->send(id, "WatchDocMessages", R"({"chatId":")" + chat + R"("})");
  transcript.apply(engine.client->next_item(id));
  return id;
}

// Items of the watch until `done` holds for the transcript; false when the
// stream went quiet for 30 s first.
template <class Pred>
bool watch_until(RunningEngine& engine, test::Transcript& transcript, std::uint64_t watch_id, Pred done) {
  while (!done(transcript)) {
    auto item = engine.client->next_item(watch_id, std::chrono::seconds(30));
    if (item.is_null()) return false;
    transcript.apply(item);
  }
  return true;
}

// At least `count` replies, none of them still streaming.
inline auto replies_settled(std::size_t count) {
  return [count](const test::Transcript& t) {
    auto replies = t.with_role("assistant");
    if (replies.size() < count) return false;
    for (const auto* r : replies)
      if (test::Transcript::status(*r) == "streaming") return false;
    return true;
  };
}

}  // namespace tessarin::apps::testing
