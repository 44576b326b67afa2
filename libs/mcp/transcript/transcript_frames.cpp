#include "mcp/transcript/transcript_frames.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/runtime/clock.hpp"
#include "mcp/link/engine_reads.hpp"

namespace tessarin::mcp {

namespace {

auto find_id(Transcript& transcript, std::string_view id) {
  return std::find_if(transcript.begin(), transcript.end(), [&](const auto& entry) { return entry.id == id; });
}

// The text of the first text or reasoning part with this id.
std::string* appendable_text(doc::SessionMessageEntry& entry, std::string_view part_id) {
  for (auto& part : entry.parts) {
    if (auto* text = std::get_if<doc::part::Text>(&part); text && text->id == part_id) return &text->text;
    if (auto* reasoning = std::get_if<doc::part::Reasoning>(&part); reasoning && reasoning->id == part_id)
      return &reasoning->text;
  }
  return nullptr;
}

Result<void> apply_delta(Transcript& transcript, TranscriptDelta delta) {
  if (!delta.remove.empty())
    std::erase_if(transcript, [&](const auto& entry) {
      return std::find(delta.remove.begin(), delta.remove.end(), entry.id) != delta.remove.end();
    });
  for (auto& upsert : delta.upsert) {
    if (auto old = find_id(transcript, upsert.entry.id); old != transcript.end()) transcript.erase(old);
    if (!upsert.after) {
      transcript.insert(transcript.begin(), std::move(upsert.entry));
      continue;
    }
    auto anchor = find_id(transcript, *upsert.after);
    if (anchor == transcript.end()) return fail("missing anchor " + *upsert.after);
    transcript.insert(anchor + 1, std::move(upsert.entry));
  }
  for (const auto& append : delta.append) {
    auto entry = find_id(transcript, append.entry);
    if (entry == transcript.end()) return fail("missing append entry " + append.entry);
    std::string* text = appendable_text(*entry, append.part);
    if (!text) return fail("missing append part " + append.part);
    *text += append.text;
    if (text->size() != append.len)
      return fail(fmt::format("append length mismatch on {}#{}: have {}, expected {}", append.entry, append.part,
                              text->size(), append.len));
  }
  if (transcript.size() != delta.count)
    return fail(fmt::format("count mismatch: have {}, expected {}", transcript.size(), delta.count));
  return {};
}

}  // namespace

Result<TranscriptFrame> read_transcript_frame(const json::Value& item) {
  if (auto reset = json::read<TranscriptReset>(item)) return TranscriptFrame(std::move(*reset));
  if (auto delta = json::read<TranscriptDelta>(item)) return TranscriptFrame(std::move(*delta));
  return fail("data did not match any variant of untagged enum TranscriptFrame");
}

Result<void> apply_frame(Transcript& transcript, TranscriptFrame frame) {
  if (auto* reset = std::get_if<TranscriptReset>(&frame)) {
    transcript = std::move(reset->reset);
    return {};
  }
  return apply_delta(transcript, std::move(std::get<TranscriptDelta>(frame)));
}

rt::Awaitable<Result<Transcript>> chat_transcript(EngineLink& link, std::string chat_id,
                                                  std::optional<std::string> device_id) {
  json::Object params;
  params.set("chatId", std::move(chat_id));
  if (device_id) params.set("targetDeviceId", std::move(*device_id));
  auto opened = co_await link.stream("WatchDocMessages", std::move(params));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::unique_ptr<rpc::CallStream> stream = std::move(*opened);
  const auto deadline = link.clock().now() + transcript_limit;
  Transcript transcript;
  for (;;) {
    const auto left = std::max(deadline - link.clock().now(), rt::Duration::zero());
    auto step = co_await rt::with_timeout(link.clock(), left, stream->next());
    if (!step)
      co_return fail(fmt::format("WatchDocMessages: no transcript within {}s", transcript_limit.count()));
    if (!*step || !**step) co_return fail("WatchDocMessages: stream ended before the transcript arrived");
    const json::Value& item = ***step;
    const bool whole = item.is_object() && item.find("reset") != nullptr;
    auto frame = read_transcript_frame(item);
    if (!frame) co_return std::unexpected(with_context(frame.error(), "WatchDocMessages: bad frame"));
    if (auto applied = apply_frame(transcript, std::move(*frame)); !applied)
      co_return std::unexpected(transcript_error(applied.error().message()));
    if (whole) co_return transcript;
  }
}

}  // namespace tessarin::mcp
