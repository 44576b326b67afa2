#include "proto/mentions/markdown_links.hpp"

#include <cmark.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace tessarin::proto::mentions {

namespace {

struct NodeFree {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterFree {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

// Byte offsets of each line's first character. cmark reports 1-based lines
// and 1-based byte columns; lines end at "\n", "\r" or "\r\n" as in the
// parser.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    if (text[i] == '\n' || text[i] == '\r') starts.push_back(i + 1);
  }
  return starts;
}

std::optional<std::size_t> offset_of(const std::vector<std::size_t>& starts, int line, int column) {
  if (line < 1 || column < 1 || static_cast<std::size_t>(line) > starts.size()) return std::nullopt;
  return starts[static_cast<std::size_t>(line) - 1] + static_cast<std::size_t>(column) - 1;
}

}  // namespace

std::vector<MarkdownLink> markdown_links(std::string_view text) {
  std::vector<MarkdownLink> links;
  // cmark skips a leading byte-order mark and widens each NUL byte into a
  // three-byte replacement character before it counts columns; both would
  // shift every reported position. Parse without the mark, and with NUL
  // bytes as another one-byte character (neither can be part of a canonical
  // link), so that positions are the text's own.
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  const std::size_t base = text.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
  std::string input(text.substr(base));
  std::ranges::replace(input, '\0', '\x1A');

  std::unique_ptr<cmark_node, NodeFree> document(
      cmark_parse_document(input.data(), input.size(), CMARK_OPT_SOURCEPOS));
  if (!document) return links;
  std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(document.get()));
  const auto starts = line_starts(input);

  int image_depth = 0;
  std::optional<MarkdownLink> open;
  bool open_valid = false;
  for (auto event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE; event = cmark_iter_next(iter.get())) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    const auto type = cmark_node_get_type(node);
    if (type == CMARK_NODE_IMAGE) {
      image_depth += event == CMARK_EVENT_ENTER ? 1 : -1;
      continue;
    }
    if (image_depth > 0) continue;
    if (type == CMARK_NODE_LINK) {
      if (event == CMARK_EVENT_ENTER) {
        const char* url = cmark_node_get_url(node);
        auto start = offset_of(starts, cmark_node_get_start_line(node), cmark_node_get_start_column(node));
        auto last = offset_of(starts, cmark_node_get_end_line(node), cmark_node_get_end_column(node));
        open_valid = start && last && *start <= *last && *last < input.size();
        open = MarkdownLink{open_valid ? base + *start : 0, open_valid ? base + *last + 1 : 0, url ? url : "", {}};
      } else if (open) {
        if (open_valid) links.push_back(std::move(*open));
        open.reset();
      }
      continue;
    }
    if (open && (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE)) {
      const char* literal = cmark_node_get_literal(node);
      if (literal) open->text += literal;
    }
  }
  return links;
}

}  // namespace tessarin::proto::mentions
