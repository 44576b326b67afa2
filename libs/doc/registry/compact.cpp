// Compaction of the unsent tail of pending batches: successive
// single-operation batches that write the same row become one operation,
// with the effect of applying them in order. A session row's status and last
// completed turn changes stay writes of their own, and a chat row's
// significant write never moves across a write of the same chat's session
// row.
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "base/json/codec.hpp"
#include "doc/registry/compaction_memo.hpp"
#include "doc/registry/json_equal.hpp"

namespace tessarin::registry {

namespace {

constexpr std::size_t max_merged_op_bytes = 16384;

std::string row_key(const std::string& kind, const std::string& id) {
  std::string key;
  key.reserve(kind.size() + 1 + id.size());
  key.append(kind).push_back('\0');
  key.append(id);
  return key;
}

bool is_significant_chat_op(const RowOp& op) {
  if (op.op != RowOpKind::Update) return true;
  if (!op.set) return false;
  return op.set->contains("title") || op.set->contains("archived") || op.set->contains("parentChatId");
}

const json::Value* set_field(const RowOp& op, const char* name) {
  if (!op.set) return nullptr;
  auto it = op.set->find(name);
  return it == op.set->end() ? nullptr : &it->second;
}

bool field_differs(const RowOp& a, const RowOp& b, const char* name) {
  const json::Value* x = set_field(a, name);
  const json::Value* y = set_field(b, name);
  if (!x || !y) return (x == nullptr) != (y == nullptr);
  return !json_equal(*x, *y);
}

// Every field prev writes, cur writes too with a newer clock.
bool covers(const RowOp& cur, const RowOp& prev) {
  if (!prev.set) return true;
  for (const auto& [name, value] : *prev.set) {
    if (!cur.set || !cur.set->contains(name)) return false;
    if (!(field_clock(cur, name) > field_clock(prev, name))) return false;
  }
  return true;
}

// A bound on the length of `value` written as compact JSON: a string byte
// takes at most six bytes ("\u001f"), a number at most 32.
std::size_t json_size_bound(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::String:
      return 2 + 6 * value.as_string().size();
    case json::Kind::Array: {
      std::size_t n = 2;
      for (const auto& v : value.as_array()) n += 1 + json_size_bound(v);
      return n;
    }
    case json::Kind::Object: {
      std::size_t n = 2;
      for (const auto& m : value.as_object().entries) n += 4 + 6 * m.key.size() + json_size_bound(m.value);
      return n;
    }
    default:
      return 32;
  }
}

bool fits_merged_size(const RowOp& op) {
  std::size_t bound = 64 + 6 * (op.kind.size() + op.id.size() + op.hlc.size());
  if (op.set)
    for (const auto& [name, value] : *op.set) bound += 4 + 6 * name.size() + json_size_bound(value);
  if (op.clocks)
    for (const auto& [name, clock] : *op.clocks) bound += 6 + 6 * (name.size() + clock.size());
  // Write the text only when the cheap bound cannot settle it.
  return bound <= max_merged_op_bytes || json::write(op).size() <= max_merged_op_bytes;
}

// The merge of prev and cur, or none when the rules forbid it.
std::optional<RowOp> merge(const RowOp& prev, const RowOp& cur) {
  if (prev.op == RowOpKind::Delete || cur.op == RowOpKind::Delete) return std::nullopt;
  RowOp merged{.kind = prev.kind, .id = prev.id, .op = prev.op, .set = FieldMap{}, .hlc = prev.hlc,
               .clocks = std::nullopt};
  if (cur.op == RowOpKind::Update) {
    // prev's operation and stamp carry the merge.
  } else if (prev.op == RowOpKind::Update) {
    if (!covers(cur, prev)) return std::nullopt;
    merged.op = RowOpKind::Upsert;
    merged.hlc = cur.hlc;
  } else {
    if (cur.hlc > prev.hlc) {
      if (!covers(cur, prev)) return std::nullopt;
      merged.hlc = cur.hlc;
    }
  }
  ClockMap clocks;
  if (prev.set)
    for (const auto& [name, value] : *prev.set) {
      merged.set->insert_or_assign(name, value);
      clocks.insert_or_assign(name, field_clock(prev, name));
    }
  if (cur.set)
    for (const auto& [name, value] : *cur.set) {
      const std::string& c = field_clock(cur, name);
      auto held = clocks.find(name);
      if (held != clocks.end() && !(c > held->second)) continue;
      merged.set->insert_or_assign(name, value);
      clocks.insert_or_assign(name, c);
    }
  merged.clocks = clocks_beside(std::move(clocks), merged.hlc);
  if (!fits_merged_size(merged)) return std::nullopt;
  return merged;
}

}  // namespace

std::size_t RegistryDoc::compact_pending_batches() {
  // A held memo knows where the tail begins: only pushes, which append
  // unsent batches, have changed the queue since it was made.
  std::size_t tail_begin = pending_.size();
  if (memo_ && memo_->tail_begin + memo_->serials.size() <= pending_.size()) {
    tail_begin = memo_->tail_begin;
  } else {
    memo_.reset();
    while (tail_begin > 0 && !pending_[tail_begin - 1].in_flight) --tail_begin;
  }
  const std::size_t tail_size = pending_.size() - tail_begin;
  if (tail_size < 2) return 0;

  if (!memo_) {
    memo_ = std::make_unique<CompactionMemo>();
    memo_->tail_begin = tail_begin;
  }
  CompactionMemo& memo = *memo_;
  const std::size_t first_new = memo.serials.size();
  while (memo.serials.size() < tail_size) memo.serials.push_back(memo.next_serial++);
  auto index_of = [&](std::uint64_t serial) {
    return static_cast<std::size_t>(std::lower_bound(memo.serials.begin(), memo.serials.end(), serial) -
                                    memo.serials.begin());
  };
  auto batch_at = [&](std::size_t b) -> PendingBatch& { return pending_[tail_begin + b]; };

  // Emptied and renamed batches, by tail index; few per walk.
  std::unordered_set<std::size_t> emptied;
  std::unordered_set<std::size_t> renamed;
  std::size_t merges = 0;
  // The one merge whose consequences may be carried in the memo.
  struct MergeNote {
    std::string key;
    TailPos prev;
    bool prev_has_earlier = false;
  };
  std::optional<MergeNote> note;

  for (std::size_t b = first_new; b < tail_size; ++b) {
    PendingBatch& batch = batch_at(b);
    for (std::size_t o = 0; o < batch.ops.size(); ++o) {
      const TailPos pos{memo.serials[b], o};
      RowOp& cur = batch.ops[o];
      std::string key = row_key(cur.kind, cur.id);

      const RowOp* prev = nullptr;
      LastWrite prev_entry;
      std::size_t prev_index = 0;
      if (auto it = memo.last.find(key); it != memo.last.end()) {
        prev_index = index_of(it->second.pos.batch);
        if (!emptied.contains(prev_index)) {
          prev_entry = it->second;
          prev = &batch_at(prev_index).ops[prev_entry.pos.op];
        }
      }

      bool cur_flag = false;
      if (cur.kind == "sessions") {
        cur_flag = !prev || prev->op == RowOpKind::Delete || field_differs(*prev, cur, "status") ||
                   field_differs(*prev, cur, "lastCompletedTurn");
      }

      bool candidate = prev && batch.ops.size() == 1 && batch_at(prev_index).ops.size() == 1 &&
                       !unsettled_.contains(cur.hlc) && !unsettled_.contains(prev->hlc);
      if (candidate && cur.kind == "sessions") {
        auto mark = memo.chat_mark.find(cur.id);
        candidate = !prev_entry.status_change && !cur_flag &&
                    (mark == memo.chat_mark.end() || !(mark->second > prev_entry.pos));
      } else if (candidate && cur.kind == "chats" && is_significant_chat_op(*prev)) {
        auto session = memo.last.find(row_key("sessions", cur.id));
        candidate = session == memo.last.end() || !(session->second.pos > prev_entry.pos);
      }

      bool merged_here = false;
      if (candidate) {
        if (auto merged = merge(*prev, cur)) {
          emptied.insert(prev_index);
          cur = std::move(*merged);
          renamed.insert(b);
          merged_here = true;
          if (++merges == 1) note = MergeNote{key, prev_entry.pos, prev_entry.has_earlier};
        }
      }

      if (cur.kind == "chats" && is_significant_chat_op(cur)) memo.chat_mark[cur.id] = pos;
      const bool has_earlier = merged_here ? prev_entry.has_earlier : prev != nullptr;
      memo.last[std::move(key)] = LastWrite{pos, cur_flag, has_earlier};
    }
  }

  if (merges == 0) return 0;

  std::vector<PendingBatch> rebuilt;
  if (merges == 1) {
    // One batch emptied: take it out instead of rebuilding the whole tail.
    for (std::size_t b : renamed) batch_at(b).batch = "b-" + next_hlc();
    const std::size_t gone = index_of(note->prev.batch);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(tail_begin + gone));
  } else {
    rebuilt.reserve(tail_size);
    for (std::size_t b = 0; b < tail_size; ++b) {
      if (emptied.contains(b)) continue;
      PendingBatch batch = std::move(batch_at(b));
      if (renamed.contains(b)) batch.batch = "b-" + next_hlc();
      batch.in_flight = false;
      rebuilt.push_back(std::move(batch));
    }
    pending_.resize(tail_begin);
    for (auto& batch : rebuilt) pending_.push_back(std::move(batch));
  }
  ++revision_;

  // A walk from the start over the new tail differs from the one just made
  // only around the emptied slot. When the merged row had no earlier write
  // in the tail, and no write of the paired chat or session row came after
  // the emptied slot, that walk finds nothing more to merge and ends in the
  // state held here once the slot is forgotten; otherwise walk again next
  // time.
  bool keep = merges == 1 && !note->prev_has_earlier;
  const auto sep = note ? note->key.find('\0') : std::string::npos;
  const std::string kind = note ? note->key.substr(0, sep) : std::string();
  const std::string id = note ? note->key.substr(sep + 1) : std::string();
  if (keep && (kind == "chats" || kind == "sessions")) {
    auto paired = memo.last.find(row_key(kind == "chats" ? "sessions" : "chats", id));
    keep = paired == memo.last.end() || paired->second.pos < note->prev;
  }
  if (!keep) {
    forget_compaction();
    return merges;
  }
  memo.serials.erase(memo.serials.begin() + static_cast<std::ptrdiff_t>(index_of(note->prev.batch)));
  auto& entry = memo.last.at(note->key);
  entry.has_earlier = false;
  if (kind == "sessions") entry.status_change = true;  // now the row's first write in the tail
  if (kind == "chats")
    if (auto mark = memo.chat_mark.find(id); mark != memo.chat_mark.end() && mark->second.batch == note->prev.batch)
      memo.chat_mark.erase(mark);
  return merges;
}

}  // namespace tessarin::registry
