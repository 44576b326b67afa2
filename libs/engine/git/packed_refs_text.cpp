/*
 * Splits the text into entries whose fields are views into it, and answers the lookup, the removal
 * and the comparison from those entries, so all three agree on which bytes belong to a ref. The
 * caller's text has to outlive the entries, and an entry's offset is found by subtracting the
 * text's start from its own.
 */
#include "engine/git/packed_refs_text.hpp"

#include <algorithm>
#include <map>

namespace tessarin::engine::git {

namespace {

// One ref's entry: its line and the peeled lines after it, as written.
struct Entry {
  std::string_view ref;
  std::string_view oid;
  std::string_view bytes;
};

std::vector<Entry> entries_of(std::string_view text) {
  std::vector<Entry> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    end = end == text.npos ? text.size() : end + 1;
    const auto line = text.substr(at, end - at);
    // In "a1 refs/x\n^b2\n" the entry's bytes grow from 10 to 14, so removing the ref takes both
    // lines.
    if (line.starts_with('^') && !out.empty()) {
      // Its bytes run on to the end of the peeled line.
      out.back().bytes = text.substr(out.back().bytes.data() - text.data(), end - (out.back().bytes.data() - text.data()));
    } else if (!line.starts_with('#')) {
      auto body = line;
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
      const auto space = body.find(' ');
      if (space != body.npos) out.push_back({body.substr(space + 1), body.substr(0, space), line});
    }
    at = end;
  }
  return out;
}

}  // namespace

std::optional<std::string> packed_ref_oid(std::string_view text, std::string_view ref) {
  for (const auto& e : entries_of(text))
    if (e.ref == ref) return std::string(e.oid);
  return std::nullopt;
}

std::string packed_refs_without(std::string_view text, std::string_view ref) {
  std::string out(text);
  const auto entries = entries_of(text);
  // From the last, so that the offsets before it hold.
  for (auto e = entries.rbegin(); e != entries.rend(); ++e)
    if (e->ref == ref) out.erase(static_cast<std::size_t>(e->bytes.data() - text.data()), e->bytes.size());
  return out;
}

std::vector<std::string> packed_refs_differing(std::string_view a, std::string_view b) {
  std::multimap<std::string_view, std::string_view> in_a, in_b;
  std::vector<std::string_view> order;
  for (const auto& e : entries_of(a)) {
    in_a.emplace(e.ref, e.bytes);
    order.push_back(e.ref);
  }
  for (const auto& e : entries_of(b)) {
    in_b.emplace(e.ref, e.bytes);
    order.push_back(e.ref);
  }
  // Lines of a ref named twice come in file order, since equal keys keep their order of insertion.
  auto of = [](const auto& map, std::string_view ref) {
    std::vector<std::string_view> lines;
    for (auto [it, end] = map.equal_range(ref); it != end; ++it) lines.push_back(it->second);
    return lines;
  };
  std::vector<std::string> out;
  // A ref found on one side only has an empty list on the other, so it counts as differing.
  for (auto ref : order)
    if (of(in_a, ref) != of(in_b, ref) && std::find(out.begin(), out.end(), ref) == out.end()) out.emplace_back(ref);
  return out;
}

}  // namespace tessarin::engine::git
