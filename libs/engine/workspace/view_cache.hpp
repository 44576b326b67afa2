// The records behind the published lists, kept between views refreshes so
// that a pass decodes only the rows that changed since the last one. A row
// is unchanged while its server sequence and its field clocks are: every
// write stamps what it changes with a new clock. The clocks are kept as a
// 64-bit hash of every field's name and clock, not as a copy: a chat row
// carries one clock per field, and the copy cost more than the record.
//
// Owned by the workspace host and used under the replica's lock only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/container_hash/hash.hpp>

#include "base/log/log.hpp"
#include "base/runtime/parallel.hpp"
#include "doc/registry/doc.hpp"
#include "engine/workspace/record_list.hpp"

namespace tessarin::engine::workspace {

template <class Record>
class TableCache {
public:
  // Decodes one live row (its fields as the replica shows them); none for
  // a row that does not read, which is then left out.
  using Decode = std::function<std::optional<Record>(const registry::RegistryRow& row)>;

  // Brings the cache up to the table's live rows; true when any record
  // came, went or changed. After the first pass only the rows that may have
  // changed are read: those stored since the last pass (the replica keeps
  // that history; when it has lost it, every row is read once more), those
  // with queued operations and those that had queued operations last pass.
  // The ids of the records that came, went or changed are added to
  // `changed`, when given.
  // A row that a recorded write not yet kept or taken back has stamped
  // keeps its record as it was (or stays out, or stays in when that write
  // deleted it) until the write settles: a list shows what a restart gives
  // back. Such rows are read again at every pass until then.
  // With `spread`, a first pass over a large table decodes its rows on
  // several threads (`decode` must then be safe to call from any thread).
  bool update(const registry::RegistryDoc& doc, std::string_view table, const Decode& decode,
              std::vector<std::string>* changed_ids = nullptr, bool spread = false) {
    // Rows with queued operations are read folded; the rest as stored.
    std::unordered_set<std::string_view> queued;
    for (const auto& batch : doc.pending())
      for (const auto& op : batch.ops)
        if (op.kind == table) queued.insert(op.id);
    const registry::RowMap* stored = nullptr;
    if (auto t = doc.tables().find(std::string(table)); t != doc.tables().end()) stored = &t->second;
    const auto stored_since = cursor_ ? doc.rows_stored_since(*cursor_, table) : std::nullopt;
    cursor_ = doc.row_write_cursor();

    bool changed = false;
    ++pass_;
    std::vector<std::string> held;
    const bool unsettled = doc.has_unsettled();
    // Whether the row's record waits for a write to settle; a held record
    // counts as seen in this pass.
    auto holds = [&](std::string_view id, const registry::RegistryRow& row) {
      if (!unsettled || !doc.stamped_unsettled(row)) return false;
      held.emplace_back(id);
      if (auto it = entries_.find(id); it != entries_.end()) it->second.pass = pass_;
      return true;
    };
    // The same for a row that is gone (its deletion may be unsettled).
    auto holds_gone = [&](std::string_view id) {
      if (!unsettled) return false;
      auto folded = doc.folded_row(table, id);
      return folded && holds(id, *folded);
    };
    auto visit = [&](const std::string& id, const registry::RegistryRow& row) {
      if (holds(id, row)) return;
      auto [it, added] = entries_.try_emplace(id);
      Entry& e = it->second;
      e.pass = pass_;
      const auto clocks = clocks_print(row.clocks);
      if (!added && e.seq == row.seq && e.clocks == clocks) return;
      e.seq = row.seq;
      e.clocks = clocks;
      auto record = decode(row);
      const bool same = e.record ? record && *record == e.record->record() : !record;
      if (added || !same) {
        changed = true;
        if (changed_ids) changed_ids->push_back(id);
      }
      // An equal record keeps its shared one, and with it its text.
      if (!same) e.record = record ? std::make_shared<const SharedRecord<Record>>(std::move(*record)) : nullptr;
    };
    if (stored_since) {
      std::unordered_set<std::string_view> touched(stored_since->begin(), stored_since->end());
      touched.insert(queued.begin(), queued.end());
      touched.insert(last_queued_.begin(), last_queued_.end());
      touched.insert(held_.begin(), held_.end());
      for (auto id : touched) {
        std::optional<registry::RegistryRow> folded;
        const registry::RegistryRow* row = nullptr;
        if (queued.contains(id)) {
          folded = doc.row_value(table, id);
          if (folded) row = &*folded;
        } else if (stored) {
          if (auto it = stored->find(std::string(id)); it != stored->end() && !it->second.deleted) row = &it->second;
        }
        if (row) {
          visit(row->id, *row);
        } else if (holds_gone(id)) {
          continue;
        } else if (auto it = entries_.find(id); it != entries_.end()) {
          gone(it, changed, changed_ids);
        }
      }
    } else {
      if (stored && spread && entries_.empty() && stored->size() >= spread_rows) {
        std::vector<const registry::RegistryRow*> rows;
        rows.reserve(stored->size());
        for (const auto& [id, row] : *stored)
          if (!queued.contains(id) && !holds(id, row) && !row.deleted) rows.push_back(&row);
        // Every entry is new: each takes its decoded record as it is.
        auto decoded = decode_on_threads(rows, decode);
        for (std::size_t i = 0; i < rows.size(); ++i) {
          Entry& e = entries_[rows[i]->id];
          e = Entry{.seq = rows[i]->seq, .clocks = decoded[i].clocks, .record = std::move(decoded[i].record),
                    .pass = pass_};
          if (!e.record) continue;
          changed = true;
          if (changed_ids) changed_ids->push_back(rows[i]->id);
        }
      } else if (stored) {
        for (const auto& [id, row] : *stored) {
          if (queued.contains(id)) continue;
          if (!row.deleted) visit(id, row);
          else (void)holds(id, row);
        }
      }
      for (auto id : queued) {
        if (auto row = doc.row_value(table, id)) visit(row->id, *row);
        else (void)holds_gone(id);
      }
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.pass == pass_) ++it;
        else it = gone(it, changed, changed_ids);
      }
    }
    last_queued_.assign(queued.begin(), queued.end());
    held_ = std::move(held);
    return changed;
  }

  // The replica was replaced by another: the next update reads every row
  // and compares it with the records kept, so the list changes only where
  // the two differ.
  void forget_history() {
    cursor_.reset();
    last_queued_.clear();
    held_.clear();
  }

  // The shared record of row `id`; null when the cache holds none.
  typename RecordList<Record>::Shared shared_record(std::string_view id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second.record;
  }

  // The records in row id order, as copies.
  std::vector<Record> records() const {
    std::vector<Record> out;
    out.reserve(entries_.size());
    for (const auto& [id, e] : entries_)
      if (e.record) out.push_back(e.record->record());
    return out;
  }

private:
  // Below this many rows a first pass decodes on the calling thread.
  static constexpr std::size_t spread_rows = 2000;

  struct Decoded {
    std::size_t clocks = 0;
    std::shared_ptr<const SharedRecord<Record>> record;  // null for a row that does not read
  };

  // Each row decoded, and its record's text written too: the first
  // WatchChats after a start then joins texts, as every later one does.
  static std::vector<Decoded> decode_on_threads(const std::vector<const registry::RegistryRow*>& rows,
                                                const Decode& decode) {
    std::vector<Decoded> out(rows.size());
    constexpr std::size_t slice = 250;
    rt::for_each_on_threads((rows.size() + slice - 1) / slice, rt::parallel_threads(8), [&](std::size_t k) {
      for (std::size_t i = k * slice; i < std::min(rows.size(), (k + 1) * slice); ++i) {
        out[i].clocks = clocks_print(rows[i]->clocks);
        if (auto record = decode(*rows[i])) {
          out[i].record = std::make_shared<const SharedRecord<Record>>(std::move(*record));
          (void)out[i].record->text();
        }
      }
    });
    return out;
  }

  static std::size_t clocks_print(const registry::ClockMap& clocks) {
    std::size_t print = clocks.size();
    for (const auto& [field, clock] : clocks) {
      boost::hash_combine(print, field);
      boost::hash_combine(print, clock.str());
    }
    return print;
  }

  struct Entry {
    std::uint64_t seq = 0;
    std::size_t clocks = 0;  // clocks_print of the row's clocks
    std::shared_ptr<const SharedRecord<Record>> record;  // null for a row that does not read
    std::uint64_t pass = 0;
  };
  using Entries = std::map<std::string, Entry, std::less<>>;

  // The row is gone: its record leaves the list.
  typename Entries::iterator gone(typename Entries::iterator it, bool& changed,
                                  std::vector<std::string>* changed_ids) {
    if (it->second.record) {
      changed = true;
      if (changed_ids) changed_ids->push_back(it->first);
    }
    return entries_.erase(it);
  }

  Entries entries_;
  std::uint64_t pass_ = 0;
  std::optional<registry::RowWriteCursor> cursor_;  // the replica's history as of the last pass
  std::vector<std::string> last_queued_;  // rows with queued operations at the last pass
  std::vector<std::string> held_;  // rows whose records waited for a write to settle at the last pass
};

}  // namespace tessarin::engine::workspace
