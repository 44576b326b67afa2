// Fuzzy matching of a typed query against workspace paths: the scoring of
// the quick-open, the mention suggestions and the file search.
//
// A query is split at white space into terms; a path matches when every
// term matches it, letters compared without ASCII case. Each term's match
// falls in a tier, best first:
//   4  the last name equals the term        (query "main.rs", path "src/main.rs")
//   3  the last name begins with the term   ("main" -> "src/main.rs")
//   2  the last name holds the term, or a term with "/" runs from the start
//      of a path segment                    ("src/ma" -> "app/src/main.rs")
//   1  the path holds the term anywhere     ("c/ma" -> "src/main.rs")
//   0  the term's letters appear in order   ("smr" -> "src/main.rs")
// Within a tier a match scores more when its letters start names or words
// (after "/", "_", "-", ".", a space, or a lower-to-upper change), run
// together, leave smaller gaps, and have the query's own letter case.
//
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::engine::search {

struct FuzzyTerm {
  std::string text;   // as typed
  std::string lower;  // ASCII lower case
  bool has_slash = false;
};

struct FuzzyQuery {
  std::vector<FuzzyTerm> terms;
  bool empty() const { return terms.empty(); }
};

FuzzyQuery parse_fuzzy_query(std::string_view query);

// The score of `path` (with its ASCII lower-case form and the offset of its
// last name), or nothing when a term does not match. Higher is better.
std::optional<int> fuzzy_score(const FuzzyQuery& query, std::string_view path, std::string_view lower,
                               std::size_t name_start);

}  // namespace tessarin::engine::search
