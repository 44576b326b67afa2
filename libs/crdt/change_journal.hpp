// `ChangeJournal`: which containers the document's state changed in lately,
// for readers that keep what they read and want to read again only what
// changed. Every edit, every rolled-back edit and every imported operation
// notes its container; a reader takes a mark before it reads and later asks
// for the containers changed since. The journal keeps the newest `limit`
// notes (a container noted again at once is one note); a mark older than
// that gets no answer, and the reader reads everything again.
//
// Not thread-safe: the document keeps it under its own lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "crdt/types.hpp"

namespace tessarin::crdt {

class ChangeJournal {
public:
  static constexpr std::size_t limit = 4096;

  std::uint64_t mark() const { return next_; }

  void note(const ContainerId& container) {
    if (!notes_.empty() && notes_.back().second == container) {
      notes_.back().first = next_++;
      return;
    }
    notes_.emplace_back(next_++, container);
    if (notes_.size() > limit) {
      floor_ = notes_.front().first + 1;
      notes_.pop_front();
    }
  }

  // Everything changed: no earlier mark gets an answer.
  void note_all() {
    notes_.clear();
    floor_ = ++next_;
  }

  // The containers noted at or after `mark`, sorted, each once; none when
  // the journal no longer reaches back to `mark`.
  std::optional<std::vector<ContainerId>> since(std::uint64_t mark) const {
    if (mark < floor_) return std::nullopt;
    std::vector<ContainerId> out;
    for (auto it = notes_.rbegin(); it != notes_.rend() && it->first >= mark; ++it) out.push_back(it->second);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

private:
  std::uint64_t next_ = 1;
  std::uint64_t floor_ = 1;
  std::deque<std::pair<std::uint64_t, ContainerId>> notes_;
};

}  // namespace tessarin::crdt
