// What every GitHub request of source control has in common: GitHub's one
// host, the base gh command (no prompts, GH_HOST, 20 s, 1 MiB per stream),
// how a gh run becomes a reply or a failure kind, and the canonical form of
// a pull-request URL.
//
// Pure functions, safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "engine/source_control/command_runner.hpp"
#include "engine/source_control/source_control_error.hpp"

namespace tessarin::engine::source_control {

// The host gh is pointed at, and the only host of accepted pull-request URLs.
inline constexpr std::string_view github_host = "github.com";

// What a fetch of source control ends with: the answer, or its failure.
using FetchResult = std::expected<json::Value, SourceControlError>;

// gh with `args`, GH_PROMPT_DISABLED=1, GH_HOST, no folder, no input, a
// 20-second limit and 1 MiB per output stream.
CommandRequest gh_command(std::vector<std::string> args);

// The kind that the standard error of a failed gh run says: rate limits,
// missing sign-in, diffs too large, else CommandFailed.
SourceControlErrorKind classify_gh_failure(std::string_view stderr_bytes);

// A gh run as its caller reads it: the output of a successful run whose
// standard output was not cut, or the failure kind (a missing gh is
// CliUnavailable, the time limit Timeout, a failed exit what its standard
// error says, a cut output Decode).
std::expected<CommandOutput, SourceControlError> gh_outcome(RunResult run);

// The https URL on GitHub's host with the path /owner/repo/pull/number, from
// an absolute https URL on exactly that host with no user, password or port
// other than 443, four path segments and a number that is not 0 (query and
// fragment dropped). UnsupportedRepository for anything else.
std::expected<std::string, SourceControlError> canonical_change_request_url(std::string_view url);

// The owner, name and number text of a canonical pull-request URL
// (https://github.com/<owner>/<name>/pull/<number>); none for another shape.
struct PullRequestUrlPieces {
  std::string owner;
  std::string name;
  std::string number;
};
std::optional<PullRequestUrlPieces> pull_request_url_pieces(std::string_view canonical);

// A web URL as a browser keeps it (trimmed, scheme and host lower-cased, an
// empty path "/"); none unless it is an absolute http or https URL with a
// host.
std::optional<std::string> normalized_web_url(std::string_view text);

}  // namespace tessarin::engine::source_control
