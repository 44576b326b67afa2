#include "selection-owner/proc_stat.hpp"

#include <limits>
#include <string>

#include "base/fs/read_file.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::selection_owner {
namespace {

// Digits only, after at most one leading "+".
template <class Int>
std::optional<Int> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  Int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const Int digit = static_cast<Int>(c - '0');
    if (value > (std::numeric_limits<Int>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::uint64_t> parse_start_ticks(std::string_view stat_text) {
  const auto open = stat_text.find('(');
  const auto close = stat_text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  std::string_view rest = stat_text.substr(close + 1);
  // Pieces after the name: 1 state, 2 parent pid, 3..19 skipped, 20 starttime.
  int piece = 0;
  while (!rest.empty()) {
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    ++piece;
    if (piece == 2 && !parse_unsigned<std::uint32_t>(word)) return std::nullopt;
    if (piece == 20) return parse_unsigned<std::uint64_t>(word);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_start_ticks(pid_t pid) {
  auto text = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return parse_start_ticks(*text);
}

}  // namespace tessarin::selection_owner
