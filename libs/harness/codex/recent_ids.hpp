// `RecentIds`: a bounded first-in first-out window of ids recently seen, so
// that a Codex session handles an item, a turn's end or a message once
// while keeping constant memory over a long session.
//
// A plain value owned by one task.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace tessarin::harness::codex {

class RecentIds {
public:
  explicit RecentIds(std::size_t bound) : bound_(bound) {}

  bool contains(std::string_view id) const { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); }
  // Appends, dropping the oldest beyond the bound.
  void remember(std::string id) {
    ids_.push_back(std::move(id));
    while (ids_.size() > bound_) ids_.pop_front();
  }
  // True for an empty id (not stored) or an id not yet held (then stored);
  // false for an id already held.
  bool admit_once(std::string_view id) {
    if (id.empty()) return true;
    if (contains(id)) return false;
    remember(std::string(id));
    return true;
  }
  const std::deque<std::string>& ids() const { return ids_; }

private:
  std::size_t bound_;
  std::deque<std::string> ids_;
};

}  // namespace tessarin::harness::codex
