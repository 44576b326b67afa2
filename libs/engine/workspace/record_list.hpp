// A published list whose records are shared: each record lives in one
// `SharedRecord`, held by the views' cache and by every list published
// while the record stays unchanged, so a publication shares records, not
// copies them. A shared record also keeps its JSON text once some reader asked
// for it (a WatchChats item joins the texts of its chats instead of
// encoding every row again).
//
// Immutable once built, safe to read from any thread; the text is written
// once, by the first reader that asks.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <ranges>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// The records sit in chunks of a few dozen, each chunk shared between the
// lists that hold it unchanged: a list built from the one before it with a
// few records changed copies the chunk pointers and rebuilds only the
// chunks those records fall in, so a publication costs what changed, not
// the length of the list.
template <class T>
class RecordList {
public:
  using Shared = std::shared_ptr<const SharedRecord<T>>;

private:
  using Chunk = std::vector<Shared>;
  using ChunkPtr = std::shared_ptr<const Chunk>;
  static constexpr std::size_t chunk_size = 64;

  // A random-access cursor over the list; `AsRecord` yields the records,
  // else their shared holders.
  template <bool AsRecord>
  class Cursor {
  public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::conditional_t<AsRecord, T, Shared>;
    using difference_type = std::ptrdiff_t;
    using reference = const value_type&;
    using pointer = const value_type*;

    Cursor() = default;
    Cursor(const RecordList* list, std::size_t i) : list_(list), i_(i), k_(list->chunk_of(i)) {}

    reference operator*() const {
      const Shared& shared = (*list_->chunks_[k_])[i_ - list_->starts_[k_]];
      if constexpr (AsRecord) return shared->record();
      else return shared;
    }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type n) const { return *(*this + n); }
    Cursor& operator++() {
      ++i_;
      if (k_ + 1 < list_->starts_.size() && i_ >= list_->starts_[k_ + 1]) ++k_;
      return *this;
    }
    Cursor operator++(int) {
      auto was = *this;
      ++*this;
      return was;
    }
    Cursor& operator--() {
      --i_;
      if (k_ > 0 && i_ < list_->starts_[k_]) --k_;
      return *this;
    }
    Cursor operator--(int) {
      auto was = *this;
      --*this;
      return was;
    }
    Cursor& operator+=(difference_type n) {
      i_ = static_cast<std::size_t>(static_cast<difference_type>(i_) + n);
      k_ = list_->chunk_of(i_);
      return *this;
    }
    Cursor& operator-=(difference_type n) { return *this += -n; }
    friend Cursor operator+(Cursor c, difference_type n) { return c += n; }
    friend Cursor operator+(difference_type n, Cursor c) { return c += n; }
    friend Cursor operator-(Cursor c, difference_type n) { return c -= n; }
    friend difference_type operator-(const Cursor& a, const Cursor& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const Cursor& a, const Cursor& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const Cursor& a, const Cursor& b) { return a.i_ <=> b.i_; }

  private:
    const RecordList* list_ = nullptr;
    std::size_t i_ = 0;
    std::size_t k_ = 0;  // the chunk holding i_ (the last one past the end)
  };

public:
  using value_type = T;
  using const_iterator = Cursor<true>;
  using iterator = const_iterator;
  using shared_iterator = Cursor<false>;

  RecordList() = default;
  explicit RecordList(std::vector<Shared> shared) { append_chunks(std::move(shared)); }
  // Each record in a record of its own.
  RecordList(std::vector<T> records) {  // NOLINT(google-explicit-constructor): a list of plain records
    std::vector<Shared> shared;
    shared.reserve(records.size());
    for (auto& record : records) shared.push_back(std::make_shared<const SharedRecord<T>>(std::move(record)));
    append_chunks(std::move(shared));
  }
  RecordList(std::initializer_list<T> records) : RecordList(std::vector<T>(records)) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }
  const T& operator[](std::size_t i) const { return shared_at(i)->record(); }
  const T& at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("RecordList::at");
    return (*this)[i];
  }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }
  // The shared records, in the list's order.
  std::ranges::subrange<shared_iterator> shared() const {
    return {shared_iterator(this, 0), shared_iterator(this, size_)};
  }
  // A copy of the records.
  std::vector<T> records() const { return {begin(), end()}; }

  // This list with the records of `ids` (in the list's order, each once)
  // replaced by `now(id)`: the record the id has now, or null when it has
  // none. `Key(record)` gives a record's place in the order. The chunks
  // that hold none of `ids` are shared with this list.
  template <class Now, class Key>
  RecordList with_changes(const std::vector<std::string>& ids, Now&& now, Key&& key) const {
    RecordList out;
    std::size_t k = 0;  // the next chunk of this list not yet taken
    std::size_t j = 0;  // the next id
    auto first_key = [&](std::size_t chunk) -> decltype(auto) { return key(chunks_[chunk]->front()->record()); };
    while (j < ids.size()) {
      // The chunk ids[j] falls in: the last whose first record is not after it.
      std::size_t at = k;
      while (at + 1 < chunks_.size() && !(std::string_view(ids[j]) < first_key(at + 1))) ++at;
      for (; k < at; ++k) out.push_chunk(chunks_[k]);
      // The ids that fall in the same chunk.
      std::size_t e = j + 1;
      if (at + 1 < chunks_.size())
        while (e < ids.size() && std::string_view(ids[e]) < first_key(at + 1)) ++e;
      else
        e = ids.size();
      std::vector<Shared> merged;
      const Chunk* old = at < chunks_.size() ? chunks_[at].get() : nullptr;
      merged.reserve((old ? old->size() : 0) + (e - j));
      std::size_t o = 0;
      for (; j < e; ++j) {
        const std::string_view id = ids[j];
        while (old && o < old->size() && std::string_view(key((*old)[o]->record())) < id) merged.push_back((*old)[o++]);
        if (old && o < old->size() && std::string_view(key((*old)[o]->record())) == id) ++o;
        if (Shared fresh = now(id)) merged.push_back(std::move(fresh));
      }
      if (old) merged.insert(merged.end(), old->begin() + static_cast<std::ptrdiff_t>(o), old->end());
      // Two small neighbours become one, so that removals leave no trail
      // of tiny chunks behind them.
      if (!merged.empty() && merged.size() < chunk_size / 2 && !out.chunks_.empty() &&
          out.chunks_.back()->size() < chunk_size / 2) {
        const ChunkPtr last = out.pop_chunk();
        merged.insert(merged.begin(), last->begin(), last->end());
      }
      out.append_chunks(std::move(merged));
      if (old) k = at + 1;
    }
    for (; k < chunks_.size(); ++k) out.push_chunk(chunks_[k]);
    return out;
  }

  friend bool operator==(const RecordList& a, const RecordList& b) {
    if (a.size() != b.size()) return false;
    auto x = a.shared().begin();
    for (auto y = b.shared().begin(); y != b.shared().end(); ++x, ++y)
      if (*x != *y && (*x)->record() != (*y)->record()) return false;
    return true;
  }
  friend bool operator==(const RecordList& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    return std::equal(a.begin(), a.end(), b.begin());
  }

private:
  const Shared& shared_at(std::size_t i) const {
    const std::size_t k = chunk_of(i);
    return (*chunks_[k])[i - starts_[k]];
  }
  // The chunk holding index i; the last chunk for an index past the end.
  std::size_t chunk_of(std::size_t i) const {
    if (starts_.empty()) return 0;
    auto it = std::upper_bound(starts_.begin(), starts_.end(), i);
    return static_cast<std::size_t>(it - starts_.begin()) - 1;
  }
  void push_chunk(ChunkPtr chunk) {
    starts_.push_back(size_);
    size_ += chunk->size();
    chunks_.push_back(std::move(chunk));
  }
  ChunkPtr pop_chunk() {
    ChunkPtr last = std::move(chunks_.back());
    chunks_.pop_back();
    starts_.pop_back();
    size_ -= last->size();
    return last;
  }
  // Cuts `records` into chunks of chunk_size (a short one is kept whole
  // up to twice that) and appends them.
  void append_chunks(std::vector<Shared> records) {
    if (records.empty()) return;
    if (records.size() <= 2 * chunk_size) {
      push_chunk(std::make_shared<const Chunk>(std::move(records)));
      return;
    }
    for (std::size_t i = 0; i < records.size(); i += chunk_size) {
      const auto from = records.begin() + static_cast<std::ptrdiff_t>(i);
      const auto to = records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), i + chunk_size));
      push_chunk(std::make_shared<const Chunk>(std::make_move_iterator(from), std::make_move_iterator(to)));
    }
  }

  std::vector<ChunkPtr> chunks_;
  std::vector<std::size_t> starts_;  // the index of each chunk's first record
  std::size_t size_ = 0;
};

}  // namespace tessarin::engine::workspace
