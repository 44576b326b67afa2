/*
 * Builds the row id of a pull request link and reads link rows back into typed values.
 * pull_request_row_id gives the "pr:" prefix that preference_rows_for_live_chats later selects on,
 * so the two must change together. The reader asks the document whether each link's chat exists
 * and hands on what is left in the order it came.
 */
#include "doc/registry/pull_requests.hpp"

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::registry {

namespace {

// A JSON integer that fits a signed 64-bit integer.
std::optional<std::int64_t> as_i64(const json::Value& v) {
  if (v.kind() == json::Kind::Int) return v.as_int();
  // An unsigned value above INT64_MAX gives nothing rather than wrapping to a negative time.
  if (v.kind() == json::Kind::UInt && v.as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.as_uint());
  return std::nullopt;
}

const json::Value* field(const RegistryRow& row, const char* name) {
  auto it = row.fields.find(name);
  return it == row.fields.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<PreferenceSource> preference_source_from_str(std::string_view text) {
  if (text == "manual") return PreferenceSource::Manual;
  if (text == "created") return PreferenceSource::Created;
  if (text == "agent") return PreferenceSource::Agent;
  if (text == "dismissed") return PreferenceSource::Dismissed;
  return std::nullopt;
}

Result<std::string> pull_request_row_id(std::string_view chat_id, std::string_view repository, std::uint64_t number) {
  const std::string repo = text::ascii_lower(repository);
  std::string id = fmt::format("pr:{}:{}/{}", chat_id, repo, number);
  bool ok = !chat_id.empty() && id.size() <= 256;
  // The check runs over the finished id, so the prefix and the number count towards the 256 bytes
  // and a bad byte in the repository is refused too. Chat "c1" with "Acme/App" and 7 gives
  // "pr:c1:acme/app/7", while "Acme/My App" fails on its space.
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == ':' || c == '@' || c == '/' || c == '-');
  }
  if (!ok) return fail("Invalid session ID");
  return id;
}

std::vector<SessionPullRequest> preference_rows_for_live_chats(const std::vector<RegistryRow>& rows,
                                                               const RegistryDoc& doc) {
  std::vector<SessionPullRequest> links;
  for (const auto& row : rows) {
    if (!row.id.starts_with("pr:")) continue;
    const json::Value* chat = field(row, "chatId");
    if (!chat || !chat->is_string() || !doc.row_exists("chats", chat->as_string())) continue;
    const json::Value* url = field(row, "url");
    if (!url || !url->is_string()) continue;
    const json::Value* source_text = field(row, "source");
    if (!source_text || !source_text->is_string()) continue;
    auto source = preference_source_from_str(source_text->as_string());
    if (!source) continue;
    const json::Value* linked = field(row, "linkedAt");
    auto linked_at = linked ? as_i64(*linked) : std::nullopt;
    if (!linked_at) continue;
    // The summary is the one part a link can lack: an unreadable one is left empty and the link is
    // kept, whereas a bad chat, URL, source or time drops the row.
    std::optional<ChangeRequestSummary> summary;
    if (const json::Value* s = field(row, "summary"))
      if (auto read = json::read<ChangeRequestSummary>(*s)) summary = std::move(*read);
    links.push_back(SessionPullRequest{.chat_id = chat->as_string(), .url = url->as_string(),
                                       .summary = std::move(summary), .linked_at = *linked_at, .source = *source});
  }
  return links;
}

}  // namespace tessarin::registry
