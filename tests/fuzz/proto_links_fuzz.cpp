// Feeds arbitrary prompt text through the mention and invoke-link scanners,
// prompt expansion, the slash-command reader and the pull-request finder.
// Whatever the input, nothing may crash or leak; every recognised link must
// lie inside the text, in order and without overlap, and be exactly the
// canonical form rebuilt from what was recognised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/invocation/invocation.hpp"
#include "proto/invocation/prompt_expansion.hpp"
#include "proto/mentions/attachment_mentions.hpp"
#include "proto/mentions/chat_mentions.hpp"
#include "proto/mentions/file_mentions.hpp"
#include "proto/mentions/link_text.hpp"
#include "proto/pull_requests.hpp"

namespace {

namespace proto = tessarin::proto;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class Items>
void check_ranges(std::string_view text, const Items& items) {
  std::size_t previous_end = 0;
  for (const auto& item : items) {
    check(item.start >= previous_end && item.start < item.end && item.end <= text.size());
    check(text[item.start] == '[' && text[item.end - 1] == ')');
    previous_end = item.end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto chats = proto::chat_mentions::find(text);
  check_ranges(text, chats);
  for (const auto& m : chats) {
    check(text.substr(m.start, m.end - m.start) ==
          "[" + proto::mentions::escape_link_text(m.title) + "](tessarin-chat:" + m.chat_id + ")");
  }

  const auto files = proto::file_mentions::find(text);
  check_ranges(text, files);
  for (const auto& m : files) {
    const std::string canonical = "[" + proto::mentions::escape_link_text(m.name) + "](tessarin-file:" +
                                  proto::mentions::encode_file_path(m.is_dir ? m.path + "/" : m.path) + ")";
    const std::string_view source = text.substr(m.start, m.end - m.start);
    check(source == canonical || source == proto::mentions::relax_backticks(canonical));
  }

  const auto attachments = proto::attachment_mentions::find(text);
  check_ranges(text, attachments);
  for (const auto& m : attachments) check(m.number >= 1 && !m.label.empty());

  const auto links = proto::invocation::find_invoke_links(text);
  check_ranges(text, links);
  for (const auto& link : links) {
    const std::string canonical = link.invocation.invoke_link();
    const std::string_view source = text.substr(link.start, link.end - link.start);
    check(source == canonical || source == proto::mentions::relax_backticks(canonical));
    // The canonical link alone reads back as the same invocation.
    const auto again = proto::invocation::find_invoke_links(canonical);
    check(again.size() == 1 && again[0].invocation == link.invocation && again[0].end == canonical.size());
  }

  for (auto kind : proto::all_harness_kinds) {
    const std::string expanded = proto::mentions::expand_prompt(text, kind);
    if (kind == proto::HarnessKind::Codex && chats.empty() && files.empty() && attachments.empty())
      check(expanded == text);
    (void)proto::invocation::check_native_skills(text, kind);
  }
  (void)proto::invocation::replace_invoke_links(text);
  (void)proto::invocation::parse_slash_command(text);

  // The first line is the command, the rest its output.
  const auto newline = text.find('\n');
  const std::string_view command = text.substr(0, newline);
  const std::string_view output = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  for (const auto& ref : proto::gh::find_created_pull_requests(command, output)) {
    check(ref.number >= 1);
    check(proto::parse_pull_request_url(ref.url) == ref);
  }
  return 0;
}
