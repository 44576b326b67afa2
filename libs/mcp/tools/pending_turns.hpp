// What a chat looked like just before a tool sent it a message, kept so that
// a later wait reports the turn that send caused and not an older one. One
// entry per chat; a newer send replaces it, and only a wait that completes
// on that same entry removes it.
//
// Shared by every request task of the bridge: each access takes the async
// lock for one lookup, insertion or removal, never across an engine call.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/watch_items/registry_rows.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::mcp {

struct PendingTurn {
  std::vector<std::string> known_ids;  // the transcript's message ids before the send, in order
  std::optional<api::SessionEntry> base_row;
};

class PendingTurns {
public:
  PendingTurns() = default;
  PendingTurns(const PendingTurns&) = delete;
  PendingTurns& operator=(const PendingTurns&) = delete;

  rt::Awaitable<void> put(std::string chat_id, std::shared_ptr<const PendingTurn> turn) {
    auto guard = co_await mutex_.lock();
    entries_.insert_or_assign(std::move(chat_id), std::move(turn));
  }
  rt::Awaitable<std::shared_ptr<const PendingTurn>> find(const std::string& chat_id) {
    auto guard = co_await mutex_.lock();
    auto it = entries_.find(chat_id);
    co_return it == entries_.end() ? nullptr : it->second;
  }
  // Removes the chat's entry only when it is still `turn` itself.
  rt::Awaitable<void> remove_if_same(const std::string& chat_id, const PendingTurn* turn) {
    auto guard = co_await mutex_.lock();
    if (auto it = entries_.find(chat_id); it != entries_.end() && it->second.get() == turn) entries_.erase(it);
  }

private:
  rt::AsyncMutex mutex_;
  std::map<std::string, std::shared_ptr<const PendingTurn>> entries_;
};

}  // namespace tessarin::mcp
