#include "api/queue/attached_files.hpp"

#include <optional>

#include "api/chats/command_params.hpp"
#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::api {

namespace {

// The member `key` of `params` read as `T`, or none when it is absent or
// reads otherwise.
template <class T>
std::optional<T> member(const json::Value& params, std::string_view key) {
  const auto* value = params.is_object() ? params.find(key) : nullptr;
  if (!value) return std::nullopt;
  auto read = json::read<T>(*value);
  if (!read) return std::nullopt;
  return std::move(*read);
}

void add_refs(std::vector<std::string>& out, std::string_view text) {
  for (auto& ref : pending_refs_in_text(text)) out.push_back(std::move(ref));
}

}  // namespace

bool is_pending_ref_text(std::string_view text) noexcept {
  return text.starts_with(pending_ref_prefix);
}

std::string pending_ref_of(std::string_view upload_id, std::string_view file_name) {
  std::string out(pending_ref_prefix);
  out += upload_id;
  out += '/';
  out += file_name;
  return out;
}

std::vector<std::string> pending_refs_in_text(std::string_view text) {
  std::vector<std::string> refs;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto start = line.find_first_not_of(" \t\r\f\v");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (!line.starts_with("- ")) continue;
    auto rest = text::trim(line.substr(2));
    if (is_pending_ref_text(rest)) refs.emplace_back(rest);
  }
  return refs;
}

std::vector<std::string> attached_files(const json::Value& params) {
  std::vector<std::string> out;
  if (auto listed = member<std::vector<std::string>>(params, "attachments"))
    out.insert(out.end(), listed->begin(), listed->end());
  if (auto text = member<std::string>(params, "text")) add_refs(out, *text);
  if (auto command = member<doc::SessionCommandPayload>(params, "command")) {
    if (const auto* run = std::get_if<doc::command::Run>(&*command)) {
      out.insert(out.end(), run->request.attachments.begin(), run->request.attachments.end());
      add_refs(out, run->request.prompt);
    } else if (const auto* steer = std::get_if<doc::command::Steer>(&*command)) {
      add_refs(out, steer->prompt);
    }
  }
  if (auto transfers = member<std::vector<AttachmentTransfer>>(params, "transfers"))
    for (const auto& moved : *transfers) out.push_back(pending_ref_of(moved.upload_id, moved.file_name));
  return out;
}

}  // namespace tessarin::api
