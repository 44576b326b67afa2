/*
 * Turns NUL-separated git output into labels and commits, then searches those commits. Both
 * parsers cut the text with the same helper and step through it six fields at a time, so a change
 * to a git format string must keep the field count and order used here. Labels are read first
 * because the commit parser copies them in by commit id. Filtering takes the parsed commits, marks
 * the matches, and leaves the parent rewriting to another module.
 */
#include "engine/repos/git_history.hpp"

#include <algorithm>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/repos/filtered_parents.hpp"

namespace tessarin::engine::repos {

namespace {

constexpr std::size_t fields_per_record = 6;
constexpr std::size_t label_chars = 1024;

// The text's NUL-ended fields; what follows the last NUL (a record's line
// break, or a record cut short) is not a field.
std::vector<std::string_view> nul_fields(std::string_view text) {
  // The fields are views into `text`, which has to outlive them. "a", NUL, "b", NUL, line break
  // gives "a" and "b".
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\0', start);
    if (end == std::string_view::npos) break;
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// Git ends each record with a line break after its last NUL, so the break turns up at the front of
// the next record's first field. Left there, a ref name would fail the "refs/" prefix tests.
std::string_view strip_leading_breaks(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  return s;
}

int kind_rank(api::GitRefKind kind) {
  switch (kind) {
    case api::GitRefKind::Branch: return 0;
    case api::GitRefKind::Tag: return 1;
    case api::GitRefKind::Remote: return 2;
  }
  return 3;
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto cp = text::code_point_at(text, pos);
    out.push_back(cp.value);
    // A size of 0 still moves on by one byte, or the loop would never end.
    pos += cp.size == 0 ? 1 : cp.size;
  }
  return out;
}

bool is_subsequence(std::u32string_view word, std::u32string_view haystack) {
  std::size_t at = 0;
  for (char32_t c : haystack) {
    // Stops once the whole word is found, before `word[at]` could read past its end. "fx" is found
    // in "fix": f, then i is passed over, then x.
    if (at == word.size()) break;
    if (c == word[at]) ++at;
  }
  return at == word.size();
}

}  // namespace

RefLabelMap ref_labels(std::string_view listing) {
  RefLabelMap map;
  auto fields = nul_fields(listing);
  for (std::size_t i = 0; i + fields_per_record <= fields.size(); i += fields_per_record) {
    auto name = strip_leading_breaks(fields[i]);
    if (name.empty() || !fields[i + 5].empty()) continue;
    api::GitRefKind kind;
    if (name.starts_with("refs/heads/")) {
      kind = api::GitRefKind::Branch;
      name.remove_prefix(11);
    } else if (name.starts_with("refs/remotes/")) {
      kind = api::GitRefKind::Remote;
      name.remove_prefix(13);
    } else if (name.starts_with("refs/tags/")) {
      kind = api::GitRefKind::Tag;
      name.remove_prefix(10);
    } else {
      continue;
    }
    std::string_view commit;
    // An annotated tag's own id is the tag object's, which no log record carries, so the peeled id
    // is the key.
    if (fields[i + 2] == "tag") {
      if (fields[i + 4] != "commit") continue;
      commit = fields[i + 3];
    } else if (fields[i + 2] == "commit") {
      commit = fields[i + 1];
    } else {
      continue;
    }
    map[std::string(commit)].push_back({kind, std::string(text::first_chars(name, label_chars))});
  }
  for (auto& [id, labels] : map)
    std::stable_sort(labels.begin(), labels.end(), [](const api::GitRefLabel& a, const api::GitRefLabel& b) {
      auto ra = kind_rank(a.kind), rb = kind_rank(b.kind);
      return ra != rb ? ra < rb : a.label < b.label;
    });
  return map;
}

std::vector<api::GitCommit> commit_entries(std::string_view log, const RefLabelMap& labels) {
  std::vector<api::GitCommit> commits;
  auto fields = nul_fields(log);
  commits.reserve(fields.size() / fields_per_record);
  for (std::size_t i = 0; i + fields_per_record <= fields.size(); i += fields_per_record) {
    auto sha = strip_leading_breaks(fields[i]);
    if (sha.empty()) continue;
    api::GitCommit commit;
    commit.sha = std::string(sha);
    // A root commit's parent field is empty and gives no parents; a merge gives several, in git's
    // order.
    for (auto parent : text::split_white_space(fields[i + 1])) commit.parent_shas.emplace_back(parent);
    commit.subject = std::string(fields[i + 2]);
    commit.author_name = std::string(fields[i + 3]);
    commit.author_email = std::string(fields[i + 4]);
    commit.authored_at = std::string(fields[i + 5]);
    if (auto it = labels.find(commit.sha); it != labels.end()) commit.refs = it->second;
    commits.push_back(std::move(commit));
  }
  return commits;
}

HistoryQuery::HistoryQuery(std::string_view trimmed_query) : id_prefix_(text::ascii_lower(trimmed_query)) {
  for (auto word : text::split_white_space(trimmed_query)) words_.push_back(code_points(text::lower_full(word)));
}

bool HistoryQuery::matches(const api::GitCommit& commit) const {
  // The empty check matters: every id starts with an empty prefix.
  if (!id_prefix_.empty() && text::ascii_lower(commit.sha).starts_with(id_prefix_)) return true;
  // `all_of` over no words is true, so without this line such a query would match every commit.
  if (words_.empty()) return false;
  // Id and subject form one haystack, so a word's letters may come from both: "add" matches id
  // "a1d2" with subject "Docs".
  auto haystack = code_points(text::lower_full(commit.sha + " " + commit.subject));
  return std::all_of(words_.begin(), words_.end(),
                     [&](const std::u32string& word) { return is_subsequence(word, haystack); });
}

std::vector<api::GitCommit> filter_history(const std::vector<api::GitCommit>& all, const HistoryQuery& query) {
  CommitGraph graph;
  graph.reserve(all.size());
  // The graph is handed addresses of elements of `all`, so `all` must not change while it is in
  // use.
  for (const auto& c : all) graph.emplace(c.sha, &c);
  ShownCommits shown;
  shown.reserve(all.size());
  for (const auto& c : all)
    if (query.matches(c)) shown.insert(c.sha);
  // At most one entry per unshown commit: room made once, never rehashed.
  NearestShownMemo memo;
  memo.reserve(all.size() - shown.size());
  return rewrite_filtered_parents(all, shown, graph, memo);
}

}  // namespace tessarin::engine::repos
