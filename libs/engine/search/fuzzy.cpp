/*
 * Turns a typed query into terms and scores one path against them. Parsing keeps each term as
 * typed and lowered; scoring adds up the terms and gives up at the first that fails. A term's
 * score is its tier times 10000 plus a letter score held below 10000, so for one term a better
 * tier outweighs any letter detail. Letters are matched in the lowered path, while case and word
 * starts are read from the original, so both must have the same length and offsets.
 */
#include "engine/search/fuzzy.hpp"

#include <algorithm>
#include <cstring>

#include "base/text/unicode.hpp"

namespace tessarin::engine::search {

namespace {

constexpr int tier_weight = 10000;
constexpr int match_points = 16;
constexpr int run_points = 8;
constexpr int gap_start = 3;
constexpr int gap_extend = 1;

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

int boundary_bonus(std::string_view path, std::size_t pos) {
  if (pos == 0) return 12;
  char prev = path[pos - 1];
  if (prev == '/') return 12;
  if (prev == '_' || prev == '-' || prev == '.' || prev == ' ') return 8;
  if (is_lower(prev) && is_upper(path[pos])) return 7;
  return 0;
}

// Scores the term's letters matched greedily from `from` within
// [from, end) of the path; the caller knows they all match there.
int window_score(const FuzzyTerm& term, std::string_view path, std::string_view lower, std::size_t from,
                 std::size_t end) {
  int score = 0;
  std::size_t t = 0;
  std::size_t last = std::string_view::npos;
  for (std::size_t i = from; i < end && t < term.lower.size(); ++i) {
    if (lower[i] != term.lower[t]) continue;
    score += match_points + boundary_bonus(path, i);
    if (path[i] == term.text[t]) score += 1;
    if (last != std::string_view::npos) {
      // For "smr" on "src/main.rs" the letters land at 0, 4 and 9: 29 points, then 29 less 5 for a
      // gap of three, then 25 less 6 for a gap of four, 72 in all.
      std::size_t gap = i - last - 1;
      if (gap == 0) score += run_points;
      else score -= gap_start + static_cast<int>(gap - 1) * gap_extend;
    }
    last = i;
    ++t;
  }
  // Wide gaps could push the sum below zero and a very long term could push it into the next tier;
  // the clamp stops both.
  return std::clamp(score, 0, tier_weight - 1);
}

// The shortest window [start, end) that ends at the first place where the
// term's letters have all appeared in order, searched from `from`.
std::optional<std::pair<std::size_t, std::size_t>> subsequence_window(std::string_view lower, const std::string& term,
                                                                       std::size_t from) {
  std::size_t i = from;
  for (char c : term) {
    const void* hit = std::memchr(lower.data() + i, c, lower.size() - i);
    if (hit == nullptr) return std::nullopt;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - lower.data()) + 1;
  }
  std::size_t end = i;
  // Walking back from the end tightens the start: "ab" in "aab" is first met at 0 and 2, and the
  // walk gives [1, 3). The inner loop needs no bound because the forward pass has found all the
  // letters in order.
  std::size_t j = end;
  for (std::size_t t = term.size(); t-- > 0;) {
    while (lower[--j] != term[t]) {
    }
  }
  return std::pair{j, end};
}

std::optional<int> term_score(const FuzzyTerm& term, std::string_view path, std::string_view lower,
                              std::size_t name_start) {
  const auto& q = term.lower;
  // Most paths fail here, at the cost of one memchr per letter.
  auto anywhere = subsequence_window(lower, q, 0);
  if (!anywhere) return std::nullopt;
  std::string_view name = lower.substr(name_start);
  auto contiguous = [&](int tier, std::size_t at) {
    return tier * tier_weight + window_score(term, path, lower, at, at + q.size());
  };
  if (name == q) return contiguous(4, name_start);
  if (name.starts_with(q)) return contiguous(3, name_start);
  if (auto at = name.find(q); at != std::string_view::npos) return contiguous(2, name_start + at);
  if (term.has_slash) {
    // The first occurrence may start inside a segment while a later one does not: "c/a" in
    // "src/a/c/a" is found at 2, after "r", then at 6, after "/".
    for (auto at = lower.find(q); at != std::string_view::npos; at = lower.find(q, at + 1)) {
      if (at == 0 || lower[at - 1] == '/') return contiguous(2, at);
    }
  }
  if (auto at = lower.rfind(q); at != std::string_view::npos) return contiguous(1, at);
  // Letters in order: within the last name when they fit there (worth more),
  // else anywhere in the path.
  if (auto w = subsequence_window(lower, q, name_start))
    return std::min(window_score(term, path, lower, w->first, w->second) + 40, tier_weight - 1);
  return window_score(term, path, lower, anywhere->first, anywhere->second);
}

}  // namespace

FuzzyQuery parse_fuzzy_query(std::string_view query) {
  FuzzyQuery out;
  std::size_t i = 0;
  while (i < query.size()) {
    while (i < query.size() && text::is_ascii_space(query[i])) ++i;
    std::size_t start = i;
    while (i < query.size() && !text::is_ascii_space(query[i])) ++i;
    if (i > start) {
      std::string text(query.substr(start, i - start));
      bool slash = text.find('/') != std::string::npos;
      out.terms.push_back(FuzzyTerm{text, text::ascii_lower(text), slash});
    }
  }
  return out;
}

std::optional<int> fuzzy_score(const FuzzyQuery& query, std::string_view path, std::string_view lower,
                               std::size_t name_start) {
  // A query without terms gives 0 for any path.
  int total = 0;
  for (const auto& term : query.terms) {
    auto s = term_score(term, path, lower, name_start);
    if (!s) return std::nullopt;
    total += *s;
  }
  return total;
}

}  // namespace tessarin::engine::search
