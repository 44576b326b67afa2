// The one CommonMark pass that mention and invoke recognition share: the
// links of a text (not images, and nothing inside an image) with their
// destinations as the parser reads them and the byte range of each link's
// whole source, from its "[" to its closing ")".
//
// Pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::proto::mentions {

struct MarkdownLink {
  std::size_t start = 0;  // byte offset of the link's first character
  std::size_t end = 0;    // one past its last character
  std::string destination;
  // The link text's plain-text and inline-code contents, concatenated
  // (inline code without its backticks; emphasis marks, breaks and HTML
  // contribute nothing).
  std::string text;
};

// Links in document order. The text is parsed as CommonMark without
// extensions; a link whose reported range does not lie inside the text is
// left out (it could never match a canonical form).
std::vector<MarkdownLink> markdown_links(std::string_view text);

}  // namespace tessarin::proto::mentions
