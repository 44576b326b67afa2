/*
 * Recognises image and attachment links by taking candidates from the shared Markdown pass,
 * reading the number from the destination and comparing the link's source with what the composer
 * would write. An image's source is rebuilt whole, while an attachment's label is free text, so
 * only the tail is rebuilt and the label is checked by unescaping it. A candidate that fails a
 * step is skipped and stays in the prompt as written, and expand swaps the accepted ranges for
 * their labels.
 */
#include "proto/mentions/attachment_mentions.hpp"

#include <charconv>
#include <optional>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "proto/mentions/markdown_links.hpp"
#include "proto/mentions/rebuild.hpp"

namespace tessarin::proto::attachment_mentions {

namespace {

// Digits only, a 32-bit value of at least 1.
std::optional<std::uint32_t> read_number(std::string_view body) {
  // The digit check comes first because from_chars would otherwise stop quietly at the first other
  // character.
  if (body.empty() || body.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), n);
  // A value too large for 32 bits sets ec, so 4294967295 is accepted and 4294967296 is not.
  if (ec != std::errc() || end != body.data() + body.size() || n == 0) return std::nullopt;
  return n;
}

// The label of an attachment link: "\[", "\\", "\]" and "\`" stand for the
// second character; a bare bracket or backtick, any other backslash, or a
// control character means the text was not written by the composer.
std::optional<std::string> unescape_label(std::string_view escaped) {
  std::string out;
  for (std::size_t pos = 0; pos < escaped.size();) {
    const char c = escaped[pos];
    if (c == '[' || c == ']' || c == '`') return std::nullopt;
    if (c == '\\') {
      if (pos + 1 >= escaped.size()) return std::nullopt;
      const char next = escaped[pos + 1];
      if (next != '[' && next != '\\' && next != ']' && next != '`') return std::nullopt;
      out += next;
      pos += 2;
      continue;
    }
    // Stepping by whole code points lets is_control judge a multi-byte character as one value and
    // keeps its bytes together in the output.
    auto cp = text::code_point_at(escaped, pos);
    if (text::is_control(cp.value)) return std::nullopt;
    out.append(escaped.substr(pos, cp.size));
    pos += cp.size;
  }
  return out;
}

}  // namespace

std::vector<AttachmentMention> find(std::string_view prompt) {
  std::vector<AttachmentMention> found;
  // Without either scheme in the text there can be no mention, so the Markdown parse is skipped.
  if (prompt.find(image_scheme) == std::string_view::npos && prompt.find(attachment_scheme) == std::string_view::npos)
    return found;
  for (auto& link : mentions::markdown_links(prompt)) {
    std::string_view destination = link.destination;
    const bool is_image = destination.starts_with(image_scheme);
    if (!is_image && !destination.starts_with(attachment_scheme)) continue;
    auto number = read_number(destination.substr(is_image ? image_scheme.size() : attachment_scheme.size()));
    if (!number) continue;
    // Printing the number again drops leading zeros: "tessarin-image:007" reads as 7, the rebuilt
    // source ends in "7)", and the link is rejected as not canonical.
    const std::string n = std::to_string(*number);
    const std::string_view source = prompt.substr(link.start, link.end - link.start);
    if (is_image) {
      std::string label = "Image " + n;
      if (source != "[" + label + "](" + std::string(image_scheme) + n + ")") continue;
      found.push_back({std::move(label), link.start, link.end, *number, true});
      continue;
    }
    // The tail must match to the last byte, so a link title or angle brackets around the
    // destination rule the link out. "[a\[1\].txt](tessarin-attachment:2)" leaves "a\[1\].txt" to
    // unescape, giving the label "a[1].txt".
    const std::string tail = "](" + std::string(attachment_scheme) + n + ")";
    if (!source.starts_with('[') || !source.ends_with(tail) || source.size() < 1 + tail.size()) continue;
    const std::string_view escaped = source.substr(1, source.size() - 1 - tail.size());
    if (escaped.empty()) continue;
    auto label = unescape_label(escaped);
    if (!label) continue;
    found.push_back({std::move(*label), link.start, link.end, *number, false});
  }
  return found;
}

std::string expand(std::string_view prompt) {
  const auto found = find(prompt);
  if (found.empty()) return std::string(prompt);
  return mentions::rebuild(prompt, found, [](const AttachmentMention& m) { return m.label; });
}

}  // namespace tessarin::proto::attachment_mentions
