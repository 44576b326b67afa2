// A published list whose records are shared: each record lives in one
// `SharedRecord`, held by the views' cache and by every list published
// while the record stays unchanged, so a publication copies pointers, not
// records. A shared record also keeps its JSON text once some reader asked
// for it (a WatchChats item joins the texts of its chats instead of
// encoding every row again).
//
// Immutable once built, safe to read from any thread; the text is written
// once, by the first reader that asks.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/iterator/transform_iterator.hpp>

#include "base/json/codec.hpp"

namespace tessarin::engine::workspace {

template <class T>
class SharedRecord {
public:
  explicit SharedRecord(T record) : record_(std::move(record)) {}

  const T& record() const noexcept { return record_; }
  // The record's JSON text, as json::write gives it.
  const std::string& text() const {
    std::call_once(once_, [this] { text_ = json::write(record_); });
    return text_;
  }

private:
  const T record_;
  mutable std::once_flag once_;
  mutable std::string text_;  // written under once_
};

template <class T>
class RecordList {
public:
  using Shared = std::shared_ptr<const SharedRecord<T>>;

private:
  struct RecordOf {
    const T& operator()(const Shared& shared) const noexcept { return shared->record(); }
  };

public:
  using value_type = T;
  using const_iterator = boost::transform_iterator<RecordOf, typename std::vector<Shared>::const_iterator>;
  using iterator = const_iterator;

  RecordList() = default;
  explicit RecordList(std::vector<Shared> shared) : shared_(std::move(shared)) {}
  // Each record in a record of its own.
  RecordList(std::vector<T> records) {  // NOLINT(google-explicit-constructor): a list of plain records
    shared_.reserve(records.size());
    for (auto& record : records) shared_.push_back(std::make_shared<const SharedRecord<T>>(std::move(record)));
  }
  RecordList(std::initializer_list<T> records) : RecordList(std::vector<T>(records)) {}

  std::size_t size() const noexcept { return shared_.size(); }
  bool empty() const noexcept { return shared_.empty(); }
  const_iterator begin() const { return const_iterator(shared_.begin(), RecordOf{}); }
  const_iterator end() const { return const_iterator(shared_.end(), RecordOf{}); }
  const T& operator[](std::size_t i) const { return shared_[i]->record(); }
  const T& at(std::size_t i) const { return shared_.at(i)->record(); }
  const T& front() const { return shared_.front()->record(); }
  const T& back() const { return shared_.back()->record(); }
  // The shared records, in the list's order.
  const std::vector<Shared>& shared() const noexcept { return shared_; }
  // A copy of the records.
  std::vector<T> records() const { return {begin(), end()}; }

  friend bool operator==(const RecordList& a, const RecordList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a.shared_[i] != b.shared_[i] && a[i] != b[i]) return false;
    return true;
  }
  friend bool operator==(const RecordList& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

private:
  std::vector<Shared> shared_;
};

}  // namespace tessarin::engine::workspace
