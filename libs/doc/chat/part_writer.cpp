// Writing message parts into the document: appending a whole part, and the
// incremental rewrite of a streaming message that writes only what changed.
#include <fmt/format.h>

#include <atomic>

#include "base/json/codec.hpp"
#include "base/text/utf8.hpp"
#include "doc/chat/chat_doc.hpp"
#include "doc/chat/doc_values.hpp"
#include "doc/chat/roots.hpp"

namespace tessarin::doc {

namespace {

using crdt::ContainerId;
using crdt::ContainerType;

// An absent value leaves the key untouched; it does not delete it. An empty string is a value and
// is written.
Result<void> set_string(crdt::Document& doc, const ContainerId& map, std::string_view key,
                        const std::optional<std::string>& value) {
  if (!value) return {};
  return roots::check(doc.map_set(map, key, crdt::Value(*value)));
}

// False is written like true; only an absent value is skipped.
Result<void> set_bool(crdt::Document& doc, const ContainerId& map, std::string_view key, std::optional<bool> value) {
  if (!value) return {};
  return roots::check(doc.map_set(map, key, crdt::Value(*value)));
}

Result<void> set_json(crdt::Document& doc, const ContainerId& map, std::string_view key,
                      const std::optional<json::Value>& value) {
  if (!value) return {};
  return roots::check(doc.map_set(map, key, json_to_doc_value(*value)));
}

// An empty string still creates the text container, with nothing inserted. A streamed part often
// starts empty, and later growth looks for an existing container under this key and fails without
// one.
Result<void> set_new_text(crdt::Document& doc, const ContainerId& map, std::string_view key,
                          const std::optional<std::string>& value) {
  if (!value) return {};
  auto text = roots::check(doc.map_set_container(map, key, ContainerType::text));
  if (!text) return fail(std::move(text.error()));
  if (value->empty()) return {};
  return roots::check(doc.text_insert(*text, 0, *value));
}

// The keys every part writer sets after "text" and "reasoning", in order.
Result<void> write_tail_keys(crdt::Document& doc, const ContainerId& map, const DocPartJson& p) {
  // The calls in the braces all run, left to right, before the loop looks at the first result. A
  // failure therefore does not stop the later keys from being attempted; the loop only picks the
  // first error to return.
  for (auto r : {set_string(doc, map, "path", p.path), set_string(doc, map, "name", p.name),
                 set_string(doc, map, "mimeType", p.mime_type)})
    if (!r) return r;
  return {};
}

// Changes a text container's content into `target`, editing only the range
// between the common head and tail.
Result<void> update_text(crdt::Document& doc, const ContainerId& text, std::string_view target) {
  // For "hello" to "help!" the head is 3 bytes and the tail 0, so "lo" is deleted at 3 and "p!"
  // inserted there. The unchanged characters are not rewritten.
  auto current = doc.text(text);
  if (!current) return fail(Error::schema(current.error().message()));
  std::string_view have = *current;
  std::size_t head = 0;
  while (head < have.size() && head < target.size() && have[head] == target[head]) ++head;
  // Two characters can share their first byte: "é" and "è" differ only in the second. The head of
  // 1 falls back to 0, so the whole character is replaced instead of half of it.
  head = text::previous_char_boundary(have, head);  // whole code points
  std::size_t tail = 0;
  // Bounding the tail by what the head left over keeps the two from overlapping: for "aa" to "aaa"
  // the head takes both bytes, the tail stays 0 and a single "a" is inserted.
  while (tail < have.size() - head && tail < target.size() - head &&
         have[have.size() - 1 - tail] == target[target.size() - 1 - tail])
    ++tail;
  // The same rounding from the other side: a shared last byte alone does not count as tail, so the
  // kept tail begins on a character boundary.
  tail = have.size() - text::next_char_boundary(have, have.size() - tail);
  // The document is given positions in characters while the views are cut in bytes. For "né!" to
  // "né?" the head is 3 bytes but `at` is 2.
  std::size_t at = text::char_count(have.substr(0, head));
  std::size_t removed = text::char_count(have.substr(head, have.size() - head - tail));
  std::string_view inserted = target.substr(head, target.size() - head - tail);
  // Deleting first leaves `at` valid for the insert, since it counts only the untouched head.
  if (removed > 0)
    if (auto r = doc.text_delete(text, at, removed); !r) return fail(Error::schema(r.error().message()));
  if (!inserted.empty())
    if (auto r = doc.text_insert(text, at, inserted); !r) return fail(Error::schema(r.error().message()));
  return {};
}

Result<void> rewrite_text_key(crdt::Document& doc, const ContainerId& map, std::string_view key,
                              const std::optional<std::string>& value) {
  if (!value) return {};
  auto held = roots::container_of(doc.get(map, key), ContainerType::text);
  if (!held) return {};  // only a text container is updated in place
  return update_text(doc, *held, *value);
}

// `i` indexes the handle's written parts and the document's list alike, which works only while
// both hold the same parts in the same order.
Result<ContainerId> part_map_at(crdt::Document& doc, const ContainerId& parts_list, std::size_t i) {
  auto map = roots::container_of(doc.get_at(parts_list, i), ContainerType::map);
  if (!map) return fail(Error::schema(fmt::format("part map missing at {}", i)));
  return *map;
}

// Writes the changed keys of a part into its existing map; never "id", "kind"
// or the keys of fork and switch parts.
Result<void> rewrite_part(crdt::Document& doc, const ContainerId& map, const MessagePart& part) {
  DocPartJson p = to_doc_part(part);
  std::optional<std::int64_t> bytes;
  if (p.output_bytes) bytes = static_cast<std::int64_t>(*p.output_bytes);
  // As in `write_tail_keys`, the whole group is written before its results are checked. Fields
  // absent from the new part keep their stored value.
  for (auto r : {write_tail_keys(doc, map, p), set_json(doc, map, "call", p.call), set_bool(doc, map, "isError", p.is_error),
                 set_json(doc, map, "questions", p.questions), set_bool(doc, map, "resolved", p.resolved),
                 set_string(doc, map, "message", p.message), set_string(doc, map, "output", p.output),
                 set_json(doc, map, "diff", p.diff), set_string(doc, map, "outputRef", p.output_ref)})
    if (!r) return r;
  if (bytes)
    if (auto r = roots::check(doc.map_set(map, "outputBytes", crdt::Value(*bytes))); !r) return r;
  for (auto r : {set_string(doc, map, "diffRef", p.diff_ref), set_json(doc, map, "diffStats", p.diff_stats),
                 set_string(doc, map, "subagentRef", p.subagent_ref),
                 set_string(doc, map, "subagentStatus", p.subagent_status),
                 set_string(doc, map, "subagentTail", p.subagent_tail), rewrite_text_key(doc, map, "text", p.text),
                 rewrite_text_key(doc, map, "reasoning", p.reasoning)})
    if (!r) return r;
  return {};
}

// The pointer leads into the part itself, so it follows any change to that part's text and must
// not outlive the part.
const std::string* growing_text(const MessagePart& part) {
  if (const auto* t = std::get_if<part::Text>(&part)) return &t->text;
  if (const auto* r = std::get_if<part::Reasoning>(&part)) return &r->text;
  return nullptr;
}

}  // namespace

// The map's id is preferred to the index because it survives inserts further up: a switch marker
// put before the last of 5 messages moves that message from position 4 to 5, while its map stays
// the same.
Result<ContainerId> ChatDoc::streaming_map(const StreamingMessage& handle) const {
  if (handle.message_map) return *handle.message_map;
  auto map = roots::container_of(doc_->get_at(roots::messages(), handle.index), ContainerType::map);
  if (!map) return fail(Error::schema("streaming entry map missing"));
  return *map;
}

// Restores the copy to its state before the failed call. Shrinking to `size` drops the parts that
// call appended; then replaced parts are put back and grown texts cut to their old length, with
// their old id. With 2 parts before, one text grown from 5 to 9 bytes and one part appended, 3
// parts become 2 and the text is 5 bytes again.
void WrittenPartsUndo::apply(std::vector<MessagePart>& written) const {
  written.resize(size);
  for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) written[it->first] = it->second;
  for (const auto& g : grown) {
    if (g.index >= written.size()) continue;
    if (auto* t = std::get_if<part::Text>(&written[g.index])) t->text.resize(g.size), t->id = g.id;
    else if (auto* r = std::get_if<part::Reasoning>(&written[g.index])) r->text.resize(g.size), r->id = g.id;
  }
}

// Adds a new map at the end of the list and fills it, including the id, kind, fork and switch keys
// that `rewrite_part` leaves alone. On failure the half-filled map remains in the open edit, for
// the caller to roll back.
Result<void> append_part(crdt::Document& doc, const ContainerId& parts_list, const MessagePart& part) {
  auto length = roots::check(doc.length(parts_list));
  if (!length) return fail(std::move(length.error()));
  auto map = roots::check(doc.list_insert_container(parts_list, *length, ContainerType::map));
  if (!map) return fail(std::move(map.error()));
  DocPartJson p = to_doc_part(part);
  std::optional<std::int64_t> bytes;
  if (p.output_bytes) bytes = static_cast<std::int64_t>(*p.output_bytes);
  for (auto r : {set_string(doc, *map, "id", p.id), set_string(doc, *map, "kind", p.kind),
                 set_new_text(doc, *map, "text", p.text), set_new_text(doc, *map, "reasoning", p.reasoning),
                 write_tail_keys(doc, *map, p), set_json(doc, *map, "call", p.call),
                 set_bool(doc, *map, "isError", p.is_error), set_json(doc, *map, "questions", p.questions),
                 set_bool(doc, *map, "resolved", p.resolved), set_string(doc, *map, "message", p.message),
                 set_string(doc, *map, "sourceChatId", p.source_chat_id),
                 set_string(doc, *map, "sourceTitle", p.source_title),
                 set_string(doc, *map, "fromProvider", p.from_provider),
                 set_string(doc, *map, "toProvider", p.to_provider),
                 set_string(doc, *map, "fromHarness", p.from_harness), set_string(doc, *map, "toHarness", p.to_harness),
                 set_string(doc, *map, "output", p.output), set_json(doc, *map, "diff", p.diff),
                 set_string(doc, *map, "outputRef", p.output_ref)})
    if (!r) return r;
  if (bytes)
    if (auto r = roots::check(doc.map_set(*map, "outputBytes", crdt::Value(*bytes))); !r) return r;
  for (auto r : {set_string(doc, *map, "diffRef", p.diff_ref), set_json(doc, *map, "diffStats", p.diff_stats),
                 set_string(doc, *map, "subagentRef", p.subagent_ref),
                 set_string(doc, *map, "subagentStatus", p.subagent_status),
                 set_string(doc, *map, "subagentTail", p.subagent_tail)})
    if (!r) return r;
  return {};
}

// Brings the document and `handle.written_parts` forward together, one part at a time, noting in
// `undo` how to take the copy back. It needs the lock held and does not commit. Written parts
// beyond the end of `parts` are left alone.
Result<void> ChatDoc::write_parts_locked(StreamingMessage& handle, const std::vector<MessagePart>& parts,
                                         bool grown_only, WrittenPartsUndo& undo) {
  auto message = streaming_map(handle);
  if (!message) return fail(std::move(message.error()));
  // Found on first use: a tick that only grows a text walks from the
  // message's map straight to it.
  std::optional<ContainerId> parts_list;
  auto list = [&]() -> Result<ContainerId> {
    if (parts_list) return *parts_list;
    auto parts_value = doc_->get(*message, "parts");
    if (!parts_value) return fail(Error::schema("streaming entry map missing"));
    auto held = roots::container_of(parts_value, ContainerType::list);
    if (!held) return fail(Error::schema("streaming entry parts list missing"));
    parts_list = *held;
    return *held;
  };
  auto& written = handle.written_parts;
  // Appends the end `want`'s text has beyond `have`'s, which it starts with.
  auto grow = [&](std::size_t i, MessagePart& have, const MessagePart& want, const std::string& old_text,
                  const std::string& new_text) -> Result<void> {
    const bool reasoning = !std::holds_alternative<part::Text>(want);
    std::string_view key = reasoning ? "reasoning" : "text";
    // Every tick of a stream lands here: the text the previous tick grew, or
    // one walk to it, and one append at its end. The step-by-step lookup
    // runs only to name what is missing.
    std::optional<ContainerId> text;
    // The remembered container is used only for the same part and key, and only if the history has
    // not moved since it was recorded; any other change might have replaced it.
    auto& known = handle.grown_text;
    if (known && known->part == i && known->reasoning == reasoning && known->at &&
        *known->at == doc_->history_changes())
      text = known->text;
    if (!text && !parts_list) {
      const crdt::PathStep steps[] = {std::string_view("parts"), i, key};
      if (auto found = doc_->resolve(*message, steps); found && found->type == ContainerType::text) text = *found;
    }
    if (!text) {
      auto from = list();
      if (!from) return fail(std::move(from.error()));
      const crdt::PathStep steps[] = {i, key};
      if (auto found = doc_->resolve(*from, steps); found && found->type == ContainerType::text) text = *found;
    }
    if (!text) {
      // `parts_list` is set by now: `text` can still be empty only if the block above ran, and
      // that calls `list()`.
      auto map = part_map_at(*doc_, *parts_list, i);
      if (!map) return fail(std::move(map.error()));
      auto held = roots::container_of(doc_->get(*map, key), ContainerType::text);
      if (!held) return fail(Error::schema(fmt::format("{}: the part's text container is missing", key)));
      text = *held;
    }
    // Clearing `at` withdraws the claim that the container is current; `write_parts` gives it back
    // after the commit.
    if (known && known->text == *text) known->part = i, known->reasoning = reasoning, known->at.reset();
    else known = StreamingMessage::GrownText{i, reasoning, *text, std::nullopt};
    // From "Hel" to "Hello" this is "lo". The new text must be longer than the old and begin with
    // it, which is checked or known before `grow` is called. The view points into `want`, so
    // growing `have` leaves it valid.
    std::string_view suffix = std::string_view(new_text).substr(old_text.size());
    if (auto r = roots::check(doc_->text_append(*text, suffix)); !r) return r;
    undo.wrote = true;
    // Has to come before the append below: `old_text` refers to the text inside `have`, so
    // afterwards its size would be the new length and the undo would cut nothing.
    undo.grown.push_back({i, old_text.size(), part_id(have)});
    // Grow the copy in place: copying the whole text each tick would make a
    // long reply quadratic.
    if (auto* t = std::get_if<part::Text>(&have)) t->text.append(suffix), t->id = part_id(want);
    else if (auto* rp = std::get_if<part::Reasoning>(&have)) rp->text.append(suffix), rp->id = part_id(want);
    return {};
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const MessagePart& want = parts[i];
    // Since `i` rises by one and each append adds one, `i` equals the written count here, and the
    // part lands at the same index in the copy and in the document.
    if (i >= written.size()) {
      auto from = list();
      if (!from) return fail(std::move(from.error()));
      if (auto r = append_part(*doc_, *from, want); !r) return r;
      written.push_back(want);
      undo.wrote = true;
      continue;
    }
    MessagePart& have = written[i];
    const std::string* old_text = growing_text(have);
    const std::string* new_text = growing_text(want);
    if (grown_only) {
      // Nothing but the last written part's text can differ, and only by
      // what was appended to it.
      if (i + 1 < written.size() || !old_text || !new_text || new_text->size() <= old_text->size()) continue;
      if (auto r = grow(i, have, want, *old_text, *new_text); !r) return r;
      continue;
    }
    if (have == want) continue;
    // The kinds must match as well: a text part and a reasoning part can hold the same string but
    // live under different keys.
    if (old_text && new_text && have.index() == want.index() && new_text->starts_with(*old_text)) {
      if (new_text->size() > old_text->size()) {
        if (auto r = grow(i, have, want, *old_text, *new_text); !r) return r;
      } else {
        // The text is the same, so the parts differ in another field, such as the id, which is not
        // rewritten in the document. Only the copy changes; `undo.wrote` stays as it is and this
        // alone causes no commit.
        undo.replaced.emplace_back(i, have);
        have = want;
      }
      continue;
    }
    auto from = list();
    if (!from) return fail(std::move(from.error()));
    auto map = part_map_at(*doc_, *from, i);
    if (!map) return fail(std::move(map.error()));
    if (auto r = rewrite_part(*doc_, *map, want); !r) return r;
    // The old part is saved before the copy is overwritten, and only once the document took the
    // rewrite; a failed one has left the copy unchanged.
    undo.replaced.emplace_back(i, have);
    have = want;
    undo.wrote = true;
  }
  return {};
}

namespace {

// Serials start at 1, leaving 0 to mean that no write is known. The counter is shared by all
// handles, so a serial from one cannot match another. Relaxed order is enough because only
// uniqueness matters.
std::uint64_t next_write_serial() {
  static std::atomic<std::uint64_t> last = 0;
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

Result<void> ChatDoc::write_parts(StreamingMessage& handle, const std::vector<MessagePart>& parts, bool grown_only) {
  if (!handle.doc) return fail(Error::schema("streaming entry map missing"));
  ChatDoc& doc = *handle.doc;
  auto guard = doc.lock();
  // A failed call keeps nothing: its edits are rolled back and the handle's
  // record of them undone, so the next call starts from what is committed.
  WrittenPartsUndo undo;
  // Taken before anything is appended; `apply` shrinks back to this size.
  undo.size = handle.written_parts.size();
  const std::uint64_t before = doc.doc_->history_changes();
  auto result = doc.write_parts_locked(handle, parts, grown_only, undo);
  if (!result) {
    doc.doc_->rollback();
    undo.apply(handle.written_parts);
    // Both shortcuts are dropped: the zero serial makes the next write compare every part, and the
    // remembered text may be in a container the rollback removed.
    handle.write_serial = 0;
    handle.grown_text.reset();
    return result;
  }
  // A call that found nothing to write makes no commit.
  if (undo.wrote) doc.doc_->commit();
  // Known as of this write's own commit, when nothing else reached the
  // history meanwhile: only the text it grew is vouched for.
  if (handle.grown_text && !handle.grown_text->at) {
    // If the count was 40 before, 41 means this commit was the only change and the container can
    // be reused next time; 42 means something else got in and it is looked up again.
    if (auto after = doc.doc_->history_changes(); after == before + 1) handle.grown_text->at = after;
  }
  // Renewed by each successful write, so a turn holding an older serial knows that another write
  // came in between.
  handle.write_serial = next_write_serial();
  return result;
}

// Compares every part in full. It also renews the handle's serial, so a turn that was in step with
// the handle compares in full the next time.
Result<void> write_message_parts(StreamingMessage& handle, const std::vector<MessagePart>& parts) {
  return ChatDoc::write_parts(handle, parts, false);
}

Result<void> write_message_parts(StreamingMessage& handle, TurnMessage& turn) {
  // With parts dropped since, a delta may have grown another part than the
  // handle's last.
  bool grown_only = turn.written_serial != 0 && turn.written_serial == handle.write_serial &&
                    turn.parts.size() >= handle.written_parts.size();
  // Cleared before the write so that a failure leaves it at 0 and the next call does not trust the
  // turn's record.
  turn.written_serial = 0;
  auto result = ChatDoc::write_parts(handle, turn.parts, grown_only);
  // Parts the caller dropped before stay written: then the same holds.
  if (result && handle.written_parts.size() == turn.parts.size()) turn.written_serial = handle.write_serial;
  return result;
}

}  // namespace tessarin::doc
