// Tool payloads kept apart from the transcript. A turn keeps a large tool
// output and every file change in full in its reply while the reply
// streams; once the reply is finished and the payload is stored as a
// sidecar, the part keeps only its references and a preview, as the
// rebuild leaves them ("{chat}/{part}", "{chat}/{part}.diff"). Until the
// sidecar is stored the full payload stays where every reader of the chat
// finds it.
//
// Plain functions; the document ones take the handle's lock for their
// writes (readers take none), like the rest of `ChatDoc`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "doc/chat/chat_doc.hpp"
#include "doc/records/agent_event.hpp"

namespace tessarin::doc {

// A tool output goes to a sidecar from this many bytes on; shorter ones
// are not kept in the part. Every file change goes to a sidecar.
inline constexpr std::size_t sidecar_output_min_bytes = 2048;

// Not blank and at least `sidecar_output_min_bytes` long.
bool output_goes_to_sidecar(std::string_view output);

// After a tool result was folded into `parts`: the tool parts with its id
// hold its output (when that goes to a sidecar) and its file change in
// full. Whether anything was kept.
bool keep_tool_payloads(std::vector<MessagePart>& parts, const event::ToolResult& result);

// The rebuild's two moves. The output: only for a part without
// "outputRef"; a blank one is dropped, any other is returned and the part
// keeps its size, its reference and its preview. The file change: always
// returned and removed, the part keeps its line counts and its reference.
std::optional<std::string> take_tool_output(part::Tool& tool, std::string_view chat_id);
std::optional<ToolDiff> take_tool_diff(part::Tool& tool, std::string_view chat_id);

// A payload a finished message still holds in full.
struct KeptToolPayload {
  std::string message_id;
  std::string part_id;
  std::optional<std::string> output;
  std::optional<ToolDiff> diff;
  friend bool operator==(const KeptToolPayload&, const KeptToolPayload&) = default;
};

// The payloads that go to sidecars and that the finished messages written
// by `device_id` still hold (only those of `message_id` when given), in
// transcript order.
Result<std::vector<KeptToolPayload>> kept_tool_payloads(const ChatDoc& doc, std::string_view device_id,
                                                        std::optional<std::string_view> message_id = std::nullopt);

// Replaces a kept payload by its references and preview in one commit,
// only while the part still holds exactly that payload (anything else is
// left alone). Whether it did.
Result<bool> replace_kept_payload(ChatDoc& doc, const KeptToolPayload& payload);

}  // namespace tessarin::doc
