// The tables of locks the workspace files share by key (a checkout, a file,
// a folder): `lock_in` gives the key's lock, made when missing, and lets go
// of every other lock that nothing else refers to and nobody holds. A guard
// outlives the request that took it (the file work of a dropped save still
// holds its locks), and a fresh lock made in its place would keep nothing
// apart; an idle one is dropped so the table stays as small as what is in
// use.
//
// The caller holds the table's own mutex around the call.
#pragma once

#include <map>
#include <memory>

#include "base/runtime/async_rw_lock.hpp"
#include "base/runtime/mutex.hpp"

namespace tessarin::engine::files {

inline bool lock_is_free(rt::AsyncRwLock& lock) { return lock.try_write().has_value(); }
inline bool lock_is_free(rt::AsyncMutex& lock) { return lock.try_lock().has_value(); }

template <class Key, class Lock>
std::shared_ptr<Lock> lock_in(std::map<Key, std::shared_ptr<Lock>>& table, const Key& key) {
  std::erase_if(table, [&](auto& entry) {
    return entry.first != key && entry.second.use_count() == 1 && lock_is_free(*entry.second);
  });
  auto& slot = table[key];
  if (!slot) slot = std::make_shared<Lock>();
  return slot;
}

}  // namespace tessarin::engine::files
