// Git history as the history view shows it: the ref listing turned into
// labels per commit (`ref_labels`), the log turned into commits carrying
// those labels (`commit_entries`), the search match of one commit
// (`commit_matches`) and the filtered graph whose parents are rewritten to
// the nearest matching ancestors (`filter_history`).
//
// Pure functions over git's output; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/repos/repo_replies.hpp"

namespace tessarin::engine::repos {

// The ref listing's format and patterns, and the log format, as the parsers
// below read them.
inline constexpr std::string_view ref_listing_format =
    "--format=%(refname)%00%(objectname)%00%(objecttype)%00%(*objectname)%00%(*objecttype)%00%(symref)%00";
inline constexpr std::string_view log_format = "--format=%H%x00%P%x00%s%x00%an%x00%ae%x00%aI%x00";

// Commit id to the labels that point at it: branches, then tags, then
// remote branches, each kind by name (bytes).
using RefLabelMap = std::unordered_map<std::string, std::vector<api::GitRefLabel>>;

// Reads "for-each-ref" output in six NUL-ended fields per ref. Symbolic refs
// and refs outside refs/heads, refs/remotes and refs/tags are skipped; an
// annotated tag labels the commit it peels to, and nothing when that is not
// a commit; a label is cut to 1,024 characters. A short last group is
// ignored.
RefLabelMap ref_labels(std::string_view listing);

// Reads log output in the six NUL-ended fields of `log_format`; a short
// group, or one whose id is empty, gives no commit.
std::vector<api::GitCommit> commit_entries(std::string_view log, const RefLabelMap& labels);

// Whether a commit matches a search query (trimmed, not empty): its id
// begins with the query (ASCII case ignored), or every white-space
// separated word of the query is a subsequence of "<id> <subject>" (Unicode
// lower case), each word sought from the start.
class HistoryQuery {
public:
  explicit HistoryQuery(std::string_view trimmed_query);
  bool matches(const api::GitCommit& commit) const;

private:
  std::string id_prefix_;
  std::vector<std::u32string> words_;
};

// The matching commits in log order, each with its parents replaced by its
// nearest matching ancestors: a parent that matches, or that is not among
// `all`, stays; any other is replaced by the matches reached through
// non-matching commits (`rewrite_filtered_parents`, one memo for the call).
std::vector<api::GitCommit> filter_history(const std::vector<api::GitCommit>& all, const HistoryQuery& query);

}  // namespace tessarin::engine::repos
