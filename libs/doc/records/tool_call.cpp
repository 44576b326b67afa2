/*
 * Recognises tool calls that launch a subagent, gathers their model hints, and counts the lines a
 * file change added and deleted. For the counts, both texts are cut into lines, the lines are
 * numbered, the common ends are dropped and the shortest edit script of the rest is split into
 * additions and deletions. Nothing is kept between calls.
 */
#include "doc/records/tool_call.hpp"

#include <string_view>
#include <unordered_map>

#include "base/text/unicode.hpp"

namespace tessarin::doc {

namespace {

// Case-sensitive, and the colon and space matter: "Agent: x" matches, "Agents" does not.
bool names_agent(std::string_view name) { return name == "Agent" || name.starts_with("Agent: "); }

// Lines with their line ends; a final line feed starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\nb" gives "a\n" and "b",
  // so losing only the final line feed counts as one line deleted and one added.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    else ++end;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Length of the shortest edit script between a and b (Myers' greedy
// algorithm), counted in inserted plus deleted lines.
std::size_t edit_distance(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  const auto n = static_cast<std::ptrdiff_t>(a.size());
  const auto m = static_cast<std::ptrdiff_t>(b.size());
  const std::ptrdiff_t max = n + m;
  // Also keeps the first round in bounds: it reads at(1), which lies past the end of v when max is
  // 0.
  if (max == 0) return 0;
  std::vector<std::ptrdiff_t> v(static_cast<std::size_t>(2 * max + 2), 0);
  // at(k) is the furthest x reached on diagonal k = x - y; the offset makes room for negative k.
  auto at = [&](std::ptrdiff_t k) -> std::ptrdiff_t& { return v[static_cast<std::size_t>(k + max + 1)]; };
  for (std::ptrdiff_t d = 0; d <= max; ++d) {
    for (std::ptrdiff_t k = -d; k <= d; k += 2) {
      // Step down from diagonal k + 1 (an insertion) or right from k - 1 (a deletion), whichever
      // has got further.
      std::ptrdiff_t x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      std::ptrdiff_t y = x - k;
      while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) ++x, ++y;
      at(k) = x;
      if (x >= n && y >= m) return static_cast<std::size_t>(d);
    }
  }
  return static_cast<std::size_t>(max);
}

}  // namespace

bool is_subagent(const ToolCall& call) {
  if (const auto* mcp = std::get_if<tool::Mcp>(&call)) return names_agent(mcp->tool);
  if (const auto* unknown = std::get_if<tool::Unknown>(&call)) return names_agent(unknown->name);
  return false;
}

std::optional<json::Value> subagent_model(const ToolCall& call) {
  if (!is_subagent(call)) return std::nullopt;
  const std::optional<json::Value>* input = nullptr;
  if (const auto* mcp = std::get_if<tool::Mcp>(&call)) input = &mcp->input;
  else if (const auto* unknown = std::get_if<tool::Unknown>(&call)) input = &unknown->input;
  // Past the launch check, input is set; the optional it points to may still be empty or hold
  // something other than an object.
  if (!input || !*input || !(*input)->is_object()) return std::nullopt;
  json::Object hints;
  for (std::string_view key : {"model", "modelId", "model_id", "subagent_model", "subagent_type"}) {
    const json::Value* v = (*input)->find(key);
    if (!v || !v->is_string()) continue;
    auto text = text::trim_ascii(v->as_string());
    if (!text.empty()) hints.set(std::string(key), json::Value(text));
  }
  if (hints.empty()) return std::nullopt;
  return json::Value(std::move(hints));
}

ToolDiffStat diff_stat_from_diff(const ToolDiff& diff) {
  ToolDiffStat stat{diff.path, 0, 0};
  auto new_lines = split_lines(diff.new_text);
  if (!diff.old_text) {
    stat.additions = new_lines.size();
    return stat;
  }
  auto old_lines = split_lines(*diff.old_text);
  // Lines become small integers so the diff compares numbers, not text.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  // Both texts must share ids, so that equal lines get equal numbers on either side.
  auto number = [&](const std::vector<std::string_view>& lines) {
    std::vector<std::uint32_t> out;
    out.reserve(lines.size());
    for (auto line : lines) out.push_back(ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second);
    return out;
  };
  auto a = number(old_lines);
  auto b = number(new_lines);
  // Skip the common head and tail: they count nowhere and shrink the search.
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  // Stopping at the head keeps a line from being counted in both ends, as when "x\nx\n" becomes
  // "x\n".
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  std::vector<std::uint32_t> a_mid(a.begin() + static_cast<std::ptrdiff_t>(head), a.end() - static_cast<std::ptrdiff_t>(tail));
  std::vector<std::uint32_t> b_mid(b.begin() + static_cast<std::ptrdiff_t>(head), b.end() - static_cast<std::ptrdiff_t>(tail));
  std::size_t d = edit_distance(a_mid, b_mid);
  // d = deleted + inserted and inserted - deleted = |b| - |a|.
  auto n = static_cast<std::int64_t>(a_mid.size());
  auto m = static_cast<std::int64_t>(b_mid.size());
  auto di = static_cast<std::int64_t>(d);
  // Both sums are even, so the halves are exact. Old lines a, b, c and new lines a, x, c, d leave
  // n = 2, m = 3 and d = 3: 2 additions, 1 deletion.
  stat.additions = static_cast<std::uint64_t>((di + (m - n)) / 2);
  stat.deletions = static_cast<std::uint64_t>((di - (m - n)) / 2);
  return stat;
}

}  // namespace tessarin::doc
