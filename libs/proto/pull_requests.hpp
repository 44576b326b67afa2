// Pull requests that an agent's shell command created with the GitHub CLI,
// recognised from the command line and its output alone: the command must
// really be "gh pr create" (not a help, dry run or a query that lists
// existing pull requests), and a URL counts only on a line of its own.
//
// Pure functions of the two texts, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::proto {

inline constexpr std::string_view github_web_prefix = "https://github.com/";

struct PullRequestRef {
  std::string repo;  // "owner/name"
  std::string url;   // the canonical URL: prefix, owner/name, "/pull/", number
  std::uint64_t number = 0;
  friend bool operator==(const PullRequestRef&, const PullRequestRef&) = default;
};

// A GitHub pull-request URL (query, fragment and further path parts
// ignored), or nullopt.
std::optional<PullRequestRef> parse_pull_request_url(std::string_view text);

namespace gh {

// A command line reduced to simple commands (lists of words): a shell's
// "-c" script unwrapped, here-document bodies dropped, quoted text removed
// (command substitutions inside double quotes kept), split at command
// separators, and leading wrappers (env, sudo, timeout N, assignments, ...)
// removed.
std::vector<std::vector<std::string>> simple_commands(std::string_view command);

// A simple command that is "gh pr create" (the program's last path part
// "gh"), not asking for help or a dry run.
bool is_create(const std::vector<std::string>& words);

std::vector<PullRequestRef> find_created_pull_requests(std::string_view command, std::string_view output);

// Non-empty, not starting with "~" or "-", without "$", "'", "`" and "*".
bool is_literal_word(std::string_view word);

}  // namespace gh

}  // namespace tessarin::proto
