/*
 * Finds a version in free text, splits it into numeric parts and an optional prerelease tag, and
 * orders two versions by them. The search and the comparison rest on the same core parser, so a
 * token that is found can also be compared.
 */
#include "engine/agent_updates/version_text.hpp"

#include <array>
#include <limits>

#include "base/text/unicode.hpp"

namespace tessarin::engine::agent_updates {

namespace {

// Strips repeated letters, so "vv1.2" becomes "1.2"; a capital "V" stays and makes the parse fail.
std::string_view without_leading_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

// Gives at least one piece and keeps empty ones, so "1..2" yields three and the empty middle piece
// fails the number parse.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(sep);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

std::optional<std::uint64_t> parse_version_component(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a final 5 just fits and a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::vector<std::uint64_t>> parse_version_core(std::string_view text) {
  text = without_leading_v(tessarin::text::trim(text));
  // Cuts the suffix first, so "v1.2.3-beta.1" gives 1, 2, 3.
  text = text.substr(0, text.find_first_of("-+"));
  std::vector<std::uint64_t> core;
  for (auto piece : split(text, '.')) {
    auto value = parse_version_component(piece);
    if (!value) return std::nullopt;
    core.push_back(*value);
  }
  if (core.size() < 2) return std::nullopt;
  return core;
}

std::optional<std::string> prerelease_tag(std::string_view text) {
  text = without_leading_v(tessarin::text::trim(text));
  // Build metadata goes first, so the dash in "1.2.0+x-beta" starts no tag. A suffix that begins
  // with none of the words, as in "1.2.0-1", gives no tag either, and the version then ranks as a
  // release.
  text = text.substr(0, text.find('+'));
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto candidate = text.substr(dash + 1);
  static constexpr std::array<std::string_view, 9> words{"alpha", "beta", "rc",    "pre",    "preview",
                                                         "canary", "next", "dev", "nightly"};
  const auto lower = tessarin::text::ascii_lower(candidate);
  for (auto word : words)
    if (lower.starts_with(word)) return std::string(candidate);
  return std::nullopt;
}

std::optional<std::string> find_version_token(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_token_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_token_char(text[end])) ++end;
    const auto token = text.substr(i, end - i);
    if (parse_version_core(token)) return std::string(without_leading_v(token));
    // A refused token is skipped whole, never searched inside: "1.2.3." ends in an empty piece and
    // is passed over.
    i = end;
  }
  return std::nullopt;
}

bool version_is_newer(std::string_view a, std::string_view b) {
  auto core_a = parse_version_core(a);
  auto core_b = parse_version_core(b);
  // An unreadable version is never newer, nor is anything newer than it.
  if (!core_a || !core_b) return false;
  // Pads the shorter core with zeros, so "1.2" equals "1.2.0".
  const auto n = std::max(core_a->size(), core_b->size());
  core_a->resize(n, 0);
  core_b->resize(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    if ((*core_a)[i] != (*core_b)[i]) return (*core_a)[i] > (*core_b)[i];
  const auto tag_a = prerelease_tag(a);
  const auto tag_b = prerelease_tag(b);
  // With equal cores a release beats a prerelease; two releases are equal, so neither is newer.
  if (!tag_a) return tag_b.has_value();
  if (!tag_b) return false;
  const auto ids_a = split(*tag_a, '.');
  const auto ids_b = split(*tag_b, '.');
  for (std::size_t i = 0;; ++i) {
    // Tested first so that identical tags, which run out together, count as not newer. If only the
    // second runs out, the longer tag wins: "beta.1" is above "beta".
    if (i == ids_a.size()) return false;
    if (i == ids_b.size()) return true;
    const auto num_a = parse_version_component(ids_a[i]);
    const auto num_b = parse_version_component(ids_b[i]);
    // Compared as numbers, so "beta.10" is above "beta.9", which a text comparison would reverse.
    if (num_a && num_b) {
      if (*num_a != *num_b) return *num_a > *num_b;
    } else if (num_a || num_b) {
      return num_b.has_value();  // the numeric identifier is the lower one
    } else if (ids_a[i] != ids_b[i]) {
      return ids_a[i] > ids_b[i];
    }
  }
}

}  // namespace tessarin::engine::agent_updates
