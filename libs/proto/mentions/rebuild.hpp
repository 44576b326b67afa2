// Rebuilding a text with some of its byte ranges replaced, shared by every
// expansion of mentions and invoke links.
//
// Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessarin::proto::mentions {

// `items` are in document order and do not overlap; `start`, `end` and
// `replacement(item)` give each one's range and new text. Text between the
// ranges is copied unchanged.
template <class Items, class Replacement>
std::string rebuild(std::string_view text, const Items& items, Replacement replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (const auto& item : items) {
    out.append(text.substr(cursor, item.start - cursor));
    out.append(replacement(item));
    cursor = item.end;
  }
  out.append(text.substr(cursor));
  return out;
}

}  // namespace tessarin::proto::mentions
