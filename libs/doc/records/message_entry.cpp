/*
 * Reads stored transcript entries into typed messages and merges continuations into the messages
 * they extend. salvage_message_entry tries the strict reader first; if that fails on an object, it
 * picks out fields one at a time and hands each part to salvage_part. The entry's id has to be
 * settled before its parts, because recovered part ids are built on it. fold_continuations is a
 * separate step over entries already read.
 */
#include "doc/records/message_entry.hpp"

#include <bit>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/json/members.hpp"
#include "base/log/log.hpp"

namespace tessarin::doc {

namespace {

constexpr std::string_view log_target = "tessarin_doc::schema";

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
  void block(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

template <class E>
std::optional<E> as_enum(const json::Value* v) {
  if (!v) return std::nullopt;
  auto read = json::read<E>(*v);
  if (!read) return std::nullopt;
  return *read;
}

// After a failed strict read, only "image" is recognised by its kind; otherwise the first usable
// member decides, in the order reasoning, text, call, message. A missing id is made from the
// position: element 2 of entry m1 becomes "m1#recovered-2". The id is moved only on paths that
// return, so an unreadable call leaves it for the error branch.
std::optional<MessagePart> salvage_part(const json::Value& element, const std::string& entry_id, std::size_t i) {
  if (auto strict = json::read<DocPartJson>(element)) return from_doc_part(std::move(*strict));
  if (!element.is_object()) return std::nullopt;
  const std::string* kept_id = json::string_member(element, "id");
  std::string id = kept_id ? *kept_id : fmt::format("{}#recovered-{}", entry_id, i);
  const json::Value* kind = element.find("kind");
  if (kind && kind->is_string() && kind->as_string() == "image") {
    auto opt = [&](const char* key) -> std::optional<std::string> {
      if (const auto* s = json::string_member(element, key)) return *s;
      return std::nullopt;
    };
    return image_or_error(std::move(id), opt("path"), opt("name"), opt("mimeType"));
  }
  if (const auto* r = json::string_member(element, "reasoning")) return part::Reasoning{std::move(id), *r};
  if (const auto* t = json::string_member(element, "text")) return part::Text{std::move(id), *t};
  if (const json::Value* call_value = element.find("call")) {
    if (auto call = json::read<ToolCall>(*call_value)) {
      part::Tool tool;
      tool.id = std::move(id);
      tool.call = std::move(*call);
      const json::Value* is_error = element.find("isError");
      tool.is_error = is_error && is_error->is_bool() && is_error->as_bool();
      const json::Value* resolved = element.find("resolved");
      // A missing or non-boolean value counts as resolved here, whereas the strict path infers the
      // state from "isError" being present.
      tool.resolved = resolved && resolved->is_bool() ? resolved->as_bool() : true;
      if (const auto* out = json::string_member(element, "output")) tool.output = *out;
      return tool;
    }
  }
  if (const auto* m = json::string_member(element, "message")) return part::Error{std::move(id), *m};
  return std::nullopt;
}

SessionMessageEntry from_doc_message(DocMessageJson doc) {
  SessionMessageEntry entry;
  entry.id = std::move(doc.id);
  entry.role = doc.role;
  entry.parts.reserve(doc.parts.size());
  for (auto& p : doc.parts) entry.parts.push_back(from_doc_part(std::move(p)));
  entry.created_at = doc.created_at;
  entry.device_id = std::move(doc.device_id);
  entry.status = doc.status;
  entry.continuation_of = std::move(doc.continuation_of);
  entry.duration_ms = doc.duration_ms;
  return entry;
}

}  // namespace

std::uint64_t entry_fingerprint(std::string_view bytes) {
  SipState s;  // keys 0: the initial state is the constants themselves
  const std::size_t total = bytes.size() + 1;
  std::string data(bytes);
  data.push_back(static_cast<char>(0xFF));
  // The 0 to 7 bytes left over share the last block with the length byte. Empty input has total 1
  // and full 0, so its single block is 0x01000000000000FF; seven bytes give total 8 and full 8,
  // and the last block holds only the length.
  std::size_t full = total / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    // Shifting assembles the bytes little-endian on any host; the unsigned char cast keeps bytes
    // above 0x7F from sign-extending over the others.
    for (std::size_t b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + b])) << (8 * b);
    s.block(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(total & 0xFF) << 56;
  for (std::size_t b = 0; full + b < total; ++b)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[full + b])) << (8 * b);
  s.block(last);
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

Result<SessionMessageEntry> salvage_message_entry(const json::Value& value) {
  auto strict = json::read<DocMessageJson>(value);
  if (strict) return from_doc_message(std::move(*strict));
  if (!value.is_object()) return fail(std::move(strict.error()));

  SessionMessageEntry entry;
  // Hashing the serialized value gives the same damaged entry the same id on each read, but
  // identical entries without ids share one.
  if (const auto* id = json::string_member(value, "id")) entry.id = *id;
  else entry.id = fmt::format("recovered-{:x}", entry_fingerprint(json::write(value)));
  entry.role = as_enum<MessageRole>(value.find("role")).value_or(MessageRole::Assistant);
  std::size_t salvaged = 0;
  std::size_t dropped = 0;
  if (const json::Value* parts = value.find("parts"); parts && parts->is_array()) {
    const auto& elements = parts->as_array();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (auto p = salvage_part(elements[i], entry.id, i)) {
        entry.parts.push_back(std::move(*p));
        ++salvaged;
      } else {
        ++dropped;
      }
    }
  }
  entry.created_at = json::int_member(value, "createdAt").value_or(0);
  if (const auto* device = json::string_member(value, "deviceId")) entry.device_id = *device;
  entry.status = as_enum<MessageStatus>(value.find("status"));
  if (const auto* c = json::string_member(value, "continuationOf")) entry.continuation_of = *c;
  entry.duration_ms = json::int_member(value, "durationMs");
  LOG_WARN(log_target, "transcript entry failed strict parse; salvaged", {"entry", entry.id},
           {"error", strict.error().message()}, {"salvaged_parts", salvaged}, {"dropped_parts", dropped});
  return entry;
}

// Only non-continuations are indexed, as they are reached, so a continuation naming a later
// message, an unknown id or another continuation stays a separate entry. Given A, B continuing A,
// and C, the result is A with both part lists, then C. If an id repeats, continuations join its
// latest holder so far.
std::vector<SessionMessageEntry> fold_continuations(std::vector<SessionMessageEntry> entries) {
  bool any = false;
  for (const auto& e : entries) any = any || e.continuation_of.has_value();
  if (!any) return entries;
  std::vector<SessionMessageEntry> out;
  out.reserve(entries.size());
  std::unordered_map<std::string, std::size_t> index;
  for (auto& e : entries) {
    if (!e.continuation_of) {
      // Recorded before the push, while size() is still the slot about to be filled, and before
      // the move takes e.id away.
      index[e.id] = out.size();
      out.push_back(std::move(e));
      continue;
    }
    auto target = index.find(*e.continuation_of);
    if (target == index.end()) {
      out.push_back(std::move(e));
      continue;
    }
    auto& into = out[target->second];
    for (auto& p : e.parts) into.parts.push_back(std::move(p));
    // The last duration present replaces the earlier one and is not added to it: 1000 then 2500
    // leaves 2500.
    if (e.duration_ms) into.duration_ms = e.duration_ms;
  }
  return out;
}

}  // namespace tessarin::doc
