/*
 * Turns each item of a WatchDocMessages stream into a frame and applies it to the transcript held
 * so far: a reset replaces the transcript, a delta edits it. Numbered part kinds become names
 * before the record reader sees them. A follower keeps the stream and the transcript together:
 * opening it applies frames until a whole transcript has come, and after that each call applies
 * one more. A delta builds on the exact result of the frames before it, so none may be skipped or
 * reordered.
 */
#include "mcp/transcript/transcript_frames.hpp"

#include <algorithm>
#include <array>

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

// Removals run first, then upserts, then appends, so that an append can reach an entry placed by
// the same delta. Nothing is rolled back: on failure the steps already done stay in the
// transcript.
Result<void> apply_delta(Transcript& transcript, TranscriptDelta delta) {
  if (!delta.remove.empty())
    std::erase_if(transcript, [&](const auto& entry) {
      return std::find(delta.remove.begin(), delta.remove.end(), entry.id) != delta.remove.end();
    });
  for (auto& upsert : delta.upsert) {
    // An entry that already exists is taken out first, so an upsert moves or replaces it and never
    // doubles its id. With a, b, c and an upsert of c after a, the list becomes a, b and then a,
    // c, b.
    if (auto old = find_id(transcript, upsert.entry.id); old != transcript.end()) transcript.erase(old);
    // No anchor means the front of the transcript, not its end.
    if (!upsert.after) {
      transcript.insert(transcript.begin(), std::move(upsert.entry));
      continue;
    }
    // Looked up after the erase, which would have invalidated an earlier iterator. The anchor may
    // be an entry that a previous upsert of this delta inserted.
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
    // The expected length is that of the whole text after the append, in bytes: "Hel" plus "lo"
    // must give 5. A mismatch shows that the text here had already drifted from the sender's.
    if (text->size() != append.len)
      return fail(fmt::format("append length mismatch on {}#{}: have {}, expected {}", append.entry, append.part,
                              text->size(), append.len));
  }
  // The total is compared last, once removals and upserts have settled it; appends leave it
  // unchanged.
  if (transcript.size() != delta.count)
    return fail(fmt::format("count mismatch: have {}, expected {}", transcript.size(), delta.count));
  return {};
}

// A part's kind may also come as its place in the part list (0 for text to
// 9 for switch); the record reads names only, so places become names.
constexpr std::array<std::string_view, 10> part_kinds = {"text", "image", "visual", "htmlPage", "reasoning",
                                                        "tool", "input", "error", "fork", "switch"};

std::optional<std::string_view> kind_at_place(const json::Value& kind) {
  // A number may be held as unsigned or signed, so both kinds are tried. Place 5 gives "tool",
  // while 10 or -1 gives nullopt and the value stays as it came.
  if (kind.kind() == json::Kind::UInt && kind.as_uint() < part_kinds.size()) return part_kinds[kind.as_uint()];
  if (kind.kind() == json::Kind::Int && kind.as_int() >= 0 && kind.as_int() < std::int64_t{part_kinds.size()})
    return part_kinds[static_cast<std::size_t>(kind.as_int())];
  return std::nullopt;
}

// Calls `visit` with the `kind` of every part of a message entry.
template <class Entry, class Visit>
void each_part_kind(Entry& entry, Visit visit) {
  // Being a template, this walk serves both the const check and the rewrite in place. Members that
  // are absent or of another type are passed over without an error.
  auto* parts = entry.is_object() ? entry.as_object().find("parts") : nullptr;
  if (!parts || !parts->is_array()) return;
  for (auto& part : parts->as_array())
    if (auto* kind = part.is_object() ? part.as_object().find("kind") : nullptr) visit(*kind);
}

// Calls `visit` with every message entry of a Reset or Delta object.
template <class Item, class Visit>
void each_entry(Item& item, Visit visit) {
  // A reset lists its messages directly, while an upsert wraps each one under "entry" beside its
  // anchor.
  if (!item.is_object()) return;
  if (auto* reset = item.as_object().find("reset"); reset && reset->is_array())
    for (auto& entry : reset->as_array()) visit(entry);
  if (auto* upserts = item.as_object().find("upsert"); upserts && upserts->is_array())
    for (auto& upsert : upserts->as_array())
      if (auto* entry = upsert.is_object() ? upsert.as_object().find("entry") : nullptr) visit(*entry);
}

bool has_numbered_kinds(const json::Value& item) {
  bool numbered = false;
  each_entry(item, [&](const json::Value& entry) {
    each_part_kind(entry, [&](const json::Value& kind) { numbered = numbered || kind_at_place(kind).has_value(); });
  });
  return numbered;
}

// Works on its own copy, so the caller's item keeps its numbers.
json::Value with_named_kinds(json::Value item) {
  each_entry(item, [](json::Value& entry) {
    each_part_kind(entry, [](json::Value& kind) {
      if (auto name = kind_at_place(kind)) kind = std::string(*name);
    });
  });
  return item;
}

// The reset is tried first, so an item that reads as both is a reset. The reasons why each attempt
// failed are dropped in favour of one fixed text.
Result<TranscriptFrame> read_named(const json::Value& item) {
  if (auto reset = json::read<TranscriptReset>(item)) return TranscriptFrame(std::move(*reset));
  if (auto delta = json::read<TranscriptDelta>(item)) return TranscriptFrame(std::move(*delta));
  return fail("data did not match any variant of untagged enum TranscriptFrame");
}

}  // namespace

Result<TranscriptFrame> read_transcript_frame(const json::Value& item) {
  // The item is copied only when a numbered kind was found; otherwise it is read as it is.
  if (has_numbered_kinds(item)) return read_named(with_named_kinds(item));
  return read_named(item);
}

Result<void> apply_frame(Transcript& transcript, TranscriptFrame frame) {
  if (auto* reset = std::get_if<TranscriptReset>(&frame)) {
    transcript = std::move(reset->reset);
    return {};
  }
  return apply_delta(transcript, std::move(std::get<TranscriptDelta>(frame)));
}

// Reading and applying fail with different texts: the first gets a context prefix, the second goes
// through transcript_error.
Result<bool> TranscriptFollower::apply(const json::Value& item) {
  const bool whole = item.is_object() && item.find("reset") != nullptr;
  auto frame = read_transcript_frame(item);
  if (!frame) return std::unexpected(with_context(frame.error(), "WatchDocMessages: bad frame"));
  if (auto applied = apply_frame(transcript_, std::move(*frame)); !applied)
    return std::unexpected(transcript_error(applied.error().message()));
  return whole;
}

rt::Awaitable<Result<TranscriptFollower>> TranscriptFollower::open(EngineLink& link, std::string chat_id,
                                                                   std::optional<std::string> device_id) {
  json::Object params;
  params.set("chatId", std::move(chat_id));
  if (device_id) params.set("targetDeviceId", std::move(*device_id));
  auto opened = co_await link.stream(api::Method::WatchDocMessages, std::move(params));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The follower keeps only a pointer to the link's clock, so that clock must outlive it.
  TranscriptFollower follower(link.clock(), std::move(*opened));
  // One deadline covers the whole opening. If the first frame takes 6 s and is only a delta, 9 s
  // remain for the next.
  const auto deadline = link.clock().now() + transcript_limit;
  for (;;) {
    // Clamped so that a deadline already past gives a wait of zero, not a negative one.
    const auto left = std::max(deadline - link.clock().now(), rt::Duration::zero());
    auto step = co_await rt::with_timeout(link.clock(), left, follower.stream_->next());
    if (!step)
      co_return fail(fmt::format("WatchDocMessages: no transcript within {}s", transcript_limit.count()));
    // The layers are peeled in order: the outer result belongs to the timeout, the next to the
    // stream, and the innermost is empty when the stream has ended.
    if (!*step || !**step) co_return fail("WatchDocMessages: stream ended before the transcript arrived");
    auto whole = follower.apply(***step);
    if (!whole) co_return std::unexpected(std::move(whole.error()));
    if (*whole) co_return std::move(follower);
  }
}

rt::Awaitable<Result<bool>> TranscriptFollower::next_change(rt::Instant deadline) {
  const auto left = std::max(deadline - clock_->now(), rt::Duration::zero());
  auto step = co_await rt::with_timeout(*clock_, left, stream_->next());
  if (!step) {
    // Only a timeout counts as "no change yet", and it leaves the transcript untouched; other
    // failures are passed on.
    if (rt::is_timeout(step.error())) co_return false;
    co_return std::unexpected(std::move(step.error()));
  }
  if (!*step) co_return fail("WatchDocMessages: " + step->error().text());
  if (!**step) co_return fail("WatchDocMessages: stream ended");
  // Whether the frame was a whole transcript does not matter here: a later reset counts as a
  // change just like a delta.
  auto applied = apply(***step);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return true;
}

rt::Awaitable<Result<Transcript>> chat_transcript(EngineLink& link, std::string chat_id,
                                                  std::optional<std::string> device_id) {
  auto follower = co_await TranscriptFollower::open(link, std::move(chat_id), std::move(device_id));
  if (!follower) co_return std::unexpected(std::move(follower.error()));
  // Copies the messages out, since the follower and its stream end with this coroutine.
  co_return follower->transcript();
}

}  // namespace tessarin::mcp
