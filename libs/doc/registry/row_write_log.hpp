// The recent history of the replica's stored rows: which rows were stored
// since a given point, so that a reader keeping decoded copies of a table
// visits those rows instead of comparing every row of it. The history is
// bounded; a point older than what it keeps, a replacement of the tables or
// a point taken from another replica (or before a move) reads as "unknown",
// and the reader walks the table once.
//
// Part of RegistryDoc and used under the replica's lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::registry {

// A point in one replica's history of stored rows.
struct RowWriteCursor {
  std::uint64_t log = 0;  // which log; 0 never names one
  std::uint64_t serial = 0;
  friend bool operator==(const RowWriteCursor&, const RowWriteCursor&) = default;
};

class RowWriteLog {
public:
  // Writes remembered at most; older ones are forgotten in order.
  static constexpr std::size_t capacity = 4096;

  RowWriteLog() = default;
  // A moved log is a new history: points taken from either one before the
  // move no longer read.
  RowWriteLog(RowWriteLog&& other) noexcept : RowWriteLog() { other.forget_all(); }
  RowWriteLog& operator=(RowWriteLog&& other) noexcept {
    if (this != &other) {
      forget_all();
      other.forget_all();
    }
    return *this;
  }
  RowWriteLog(const RowWriteLog&) = delete;
  RowWriteLog& operator=(const RowWriteLog&) = delete;

  void record(std::string_view table, std::string_view id) {
    if (entries_.size() == capacity) {
      floor_ = entries_.front().serial;
      entries_.pop_front();
    }
    entries_.push_back(Entry{++serial_, std::string(table), std::string(id)});
  }
  // Every point taken so far stops reading (the tables were replaced).
  void forget_all() {
    entries_.clear();
    id_ = next_id();
    floor_ = serial_;
  }

  RowWriteCursor cursor() const { return {id_, serial_}; }

  // The ids of `table`'s rows stored after `since`, oldest first, an id
  // once per write; none when that history is not known here.
  std::optional<std::vector<std::string_view>> since(RowWriteCursor since, std::string_view table) const {
    if (since.log != id_ || since.serial < floor_ || since.serial > serial_) return std::nullopt;
    auto first = std::partition_point(entries_.begin(), entries_.end(),
                                      [&](const Entry& e) { return e.serial <= since.serial; });
    std::vector<std::string_view> ids;
    for (auto it = first; it != entries_.end(); ++it)
      if (it->table == table) ids.push_back(it->id);
    return ids;
  }

private:
  struct Entry {
    std::uint64_t serial;
    std::string table;
    std::string id;
  };

  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }

  std::deque<Entry> entries_;
  std::uint64_t id_ = next_id();
  std::uint64_t serial_ = 0;
  std::uint64_t floor_ = 0;  // writes at or below it are forgotten
};

}  // namespace tessarin::registry
