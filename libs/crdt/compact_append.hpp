// Appending to strings that grow in small steps for a long time (streamed
// text): growth by a quarter instead of doubling, so a finished text wastes
// little. Pure function.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tessarin::crdt {

inline void compact_append(std::string& s, std::string_view more) {
  std::size_t need = s.size() + more.size();
  if (need > s.capacity()) {
    std::string grown;
    // A fresh string reserves exactly what it is asked for.
    grown.reserve(std::max(need, s.size() + s.size() / 4 + 32));
    grown.append(s);
    s = std::move(grown);
  }
  s.append(more);
}

}  // namespace tessarin::crdt
