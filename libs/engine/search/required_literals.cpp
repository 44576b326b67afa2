#include "engine/search/required_literals.hpp"

#include <algorithm>
#include <numeric>
#include <string_view>

#include <re2/filtered_re2.h>

namespace tessarin::engine::search {

namespace {

// More literals than this cost more passes over each file than running the
// expression once.
constexpr std::size_t max_literals = 8;
constexpr std::size_t min_literal = 2;

// Bytes a lowered atom can hold only where the text held the same ASCII
// character in either case.
bool stays_ascii(char c) { return c >= 0x20 && c < 0x7f && c != 'k' && c != 's'; }

std::string longest_ascii_run(std::string_view atom) {
  std::string_view best;
  for (std::size_t i = 0; i < atom.size();) {
    if (!stays_ascii(atom[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < atom.size() && stays_ascii(atom[j])) ++j;
    if (j - i > best.size()) best = atom.substr(i, j - i);
    i = j;
  }
  return std::string(best);
}

}  // namespace

std::vector<std::string> required_literals(const std::string& pattern, const RE2::Options& options) {
  re2::FilteredRE2 filter;
  int id = 0;
  if (filter.Add(pattern, options, &id) != RE2::NoError) return {};
  std::vector<std::string> atoms;
  filter.Compile(&atoms);
  std::vector<int> potential;
  filter.AllPotentials({}, &potential);
  if (atoms.empty() || !potential.empty()) return {};  // matches without any atom

  std::vector<std::string> runs;
  for (const auto& a : atoms) runs.push_back(longest_ascii_run(a));
  // Drop atoms while the rest still cannot all be missing, the weakest first.
  std::vector<int> order(atoms.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return runs[a].size() < runs[b].size(); });
  std::vector<bool> needed(atoms.size(), true);
  for (int a : order) {
    needed[a] = false;
    std::vector<int> present;  // every atom but the needed ones
    for (int i = 0; i < static_cast<int>(atoms.size()); ++i)
      if (!needed[i]) present.push_back(i);
    filter.AllPotentials(present, &potential);
    if (!potential.empty()) needed[a] = true;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    if (!needed[i]) continue;
    if (runs[i].size() < min_literal) return {};
    out.push_back(runs[i]);
  }
  // A literal holding another is found wherever that one is looked for.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.size() < b.size() || (a.size() == b.size() && a < b); });
  std::vector<std::string> kept;
  for (const auto& l : out)
    if (std::none_of(kept.begin(), kept.end(), [&](const auto& k) { return l.find(k) != std::string::npos; }))
      kept.push_back(l);
  if (kept.size() > max_literals) return {};
  return kept;
}

}  // namespace tessarin::engine::search
