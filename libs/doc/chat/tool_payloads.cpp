/*
 * Moves large tool outputs and file changes out of message parts in stages. keep_tool_payloads
 * puts a result's full payload into its tool parts, kept_tool_payloads later lists what finished
 * messages still hold, and replace_kept_payload swaps one listed payload for its references. The
 * two take functions do the in-memory half of that swap, and the rebuild uses them as well.
 * Listing takes no lock, so the replacement reads the part again under the lock and compares it
 * before writing.
 */
#include "doc/chat/tool_payloads.hpp"

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "doc/chat/doc_values.hpp"
#include "doc/chat/roots.hpp"
#include "doc/records/message_entry.hpp"

namespace tessarin::doc {

namespace {

using crdt::ContainerId;
using crdt::ContainerType;

// Searches from the newest message back, so if an id occurs twice the later message wins. With a
// length of 0 the loop body does not run.
std::optional<ContainerId> message_map_of(const crdt::Document& doc, std::string_view message_id) {
  auto length = doc.length(roots::messages());
  if (!length) return std::nullopt;
  for (std::size_t i = *length; i-- > 0;) {
    auto map = roots::container_of(doc.get_at(roots::messages(), i), ContainerType::map);
    if (map && roots::string_of(doc.get(*map, "id")) == message_id) return map;
  }
  return std::nullopt;
}

std::optional<SessionMessageEntry> read_message(const crdt::Document& doc, const ContainerId& map) {
  auto deep = doc.deep_value(map);
  if (!deep) return std::nullopt;
  auto entry = salvage_message_entry(doc_value_to_json(*deep));
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

void collect(const SessionMessageEntry& message, std::string_view device_id, std::vector<KeptToolPayload>& out) {
  if (message.device_id != device_id) return;
  // A streaming message is still the turn's to write.
  if (!message.status || *message.status == MessageStatus::Streaming) return;
  for (const auto& p : message.parts) {
    const auto* tool = std::get_if<part::Tool>(&p);
    if (!tool) continue;
    KeptToolPayload kept{message.id, tool->id, std::nullopt, tool->diff};
    // An output beside a reference is already the preview, so it must not be listed as a full
    // payload.
    if (!tool->output_ref && tool->output && output_goes_to_sidecar(*tool->output)) kept.output = tool->output;
    if (kept.output || kept.diff) out.push_back(std::move(kept));
  }
}

Result<void> set_key(crdt::Document& doc, const ContainerId& map, std::string_view key, crdt::Value value) {
  return roots::check(doc.map_set(map, key, std::move(value)));
}

// Writes what the moves changed into the part's map; no commit.
Result<void> write_moved(crdt::Document& doc, const ContainerId& map, const part::Tool& moved, bool output, bool diff) {
  // `output` and `diff` say which moves were made on `moved`; the size, statistics and references
  // are dereferenced on the strength of that.
  if (output) {
    // The preview can be missing: an output made only of code fence lines leaves no text in
    // tool_output_preview, and then the key is deleted.
    if (moved.output) {
      if (auto r = set_key(doc, map, "output", crdt::Value(*moved.output)); !r) return r;
    } else if (auto r = roots::check(doc.map_delete(map, "output")); !r) {
      return r;
    }
    if (auto r = set_key(doc, map, "outputBytes", crdt::Value(static_cast<std::int64_t>(*moved.output_bytes))); !r)
      return r;
    if (auto r = set_key(doc, map, "outputRef", crdt::Value(*moved.output_ref)); !r) return r;
  }
  if (diff) {
    if (auto r = roots::check(doc.map_delete(map, "diff")); !r) return r;
    if (auto r = set_key(doc, map, "diffStats", json_to_doc_value(diff_stats_to_value(*moved.diff_stats))); !r) return r;
    if (auto r = set_key(doc, map, "diffRef", crdt::Value(*moved.diff_ref)); !r) return r;
  }
  return {};
}

}  // namespace

// The size counts bytes, not characters: 2047 bytes stay out, 2048 go to a sidecar unless they are
// all blank.
bool output_goes_to_sidecar(std::string_view output) {
  return output.size() >= sidecar_output_min_bytes && !text::trim_ascii(output).empty();
}

// Does not stop at the first match, so each tool part with the result's id gets the payload. An
// output too short for a sidecar leaves the part's own output as it was.
bool keep_tool_payloads(std::vector<MessagePart>& parts, const event::ToolResult& result) {
  const bool output = result.output && output_goes_to_sidecar(*result.output);
  if (!output && !result.diff) return false;
  bool kept = false;
  for (auto& p : parts) {
    auto* tool = std::get_if<part::Tool>(&p);
    if (!tool || tool->id != result.id) continue;
    if (output) tool->output = *result.output;
    if (result.diff) tool->diff = *result.diff;
    kept = true;
  }
  return kept;
}

std::optional<std::string> take_tool_output(part::Tool& tool, std::string_view chat_id) {
  // A part with a reference holds only its preview; taking that again would pass the preview off
  // as the full output.
  if (tool.output_ref || !tool.output) return std::nullopt;
  if (text::trim_ascii(*tool.output).empty()) {
    tool.output.reset();
    return std::nullopt;
  }
  // The size must be read before the text is moved out below. For chat "c1" and tool "t7" the
  // reference becomes "c1/t7".
  tool.output_bytes = tool.output->size();
  tool.output_ref = fmt::format("{}/{}", chat_id, tool.id);
  std::optional<std::string> full = std::move(*tool.output);
  tool.output = tool_output_preview(*full);
  return full;
}

std::optional<ToolDiff> take_tool_diff(part::Tool& tool, std::string_view chat_id) {
  if (!tool.diff) return std::nullopt;
  // Counted while the diff is still in the part, as the move below empties it.
  tool.diff_stats = std::vector<ToolDiffStat>{diff_stat_from_diff(*tool.diff)};
  // A reference already present is kept; otherwise chat "c1" and tool "t7" give "c1/t7.diff".
  if (!tool.diff_ref) tool.diff_ref = fmt::format("{}/{}.diff", chat_id, tool.id);
  std::optional<ToolDiff> diff = std::move(*tool.diff);
  tool.diff.reset();
  return diff;
}

Result<std::vector<KeptToolPayload>> kept_tool_payloads(const ChatDoc& doc, std::string_view device_id,
                                                        std::optional<std::string_view> message_id) {
  std::vector<KeptToolPayload> out;
  const auto& document = doc.document();
  if (message_id) {
    auto map = message_map_of(document, *message_id);
    // An unknown message id gives an empty list, not an error; only a failed read of the whole
    // transcript is one.
    if (!map) return out;
    if (auto message = read_message(document, *map)) collect(*message, device_id, out);
    return out;
  }
  auto messages = doc.read_messages();
  if (!messages) return std::unexpected(messages.error());
  for (const auto& message : *messages) collect(message, device_id, out);
  return out;
}

Result<bool> replace_kept_payload(ChatDoc& doc, const KeptToolPayload& payload) {
  auto chat_id = doc.meta_chat_id();
  if (!chat_id) return fail(Error::schema("source doc has no chatId"));
  auto guard = doc.lock();
  auto& document = doc.document();
  auto message = message_map_of(document, payload.message_id);
  if (!message) return false;
  auto parts = roots::container_of(document.get(*message, "parts"), ContainerType::list);
  if (!parts) return false;
  auto length = document.length(*parts);
  if (!length) return false;
  for (std::size_t i = 0; i < *length; ++i) {
    auto map = roots::container_of(document.get_at(*parts, i), ContainerType::map);
    if (!map || roots::string_of(document.get(*map, "kind")) != "tool" ||
        roots::string_of(document.get(*map, "id")) != payload.part_id)
      continue;
    auto deep = document.deep_value(*map);
    if (!deep) return false;
    auto stored = json::read<DocPartJson>(doc_value_to_json(*deep));
    if (!stored) return false;
    auto part = from_doc_part(std::move(*stored));
    auto* tool = std::get_if<part::Tool>(&part);
    if (!tool) return false;
    // Changed since it was read (another result, another device's move):
    // what was stored is not what the part holds.
    if (payload.output && (tool->output_ref || tool->output != payload.output)) return false;
    if (payload.diff && tool->diff != payload.diff) return false;
    if (!payload.output && !payload.diff) return false;
    // The moves work on a copy, and only the keys they changed are then written to the document.
    part::Tool moved = *tool;
    if (payload.output) (void)take_tool_output(moved, *chat_id);
    if (payload.diff) (void)take_tool_diff(moved, *chat_id);
    auto written = write_moved(document, *map, moved, payload.output.has_value(), payload.diff.has_value());
    // write_moved may have set some keys before it failed, so the rollback keeps a half-replaced
    // part from being committed later.
    if (!written) {
      document.rollback();
      return fail(std::move(written.error()));
    }
    document.commit();
    return true;
  }
  return false;
}

}  // namespace tessarin::doc
