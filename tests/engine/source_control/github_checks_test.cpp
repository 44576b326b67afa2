// The pure checks of source control: names, cursors, gh's failure texts,
// the failure kinds' codes, and the canonical pull-request URL.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dispatch/method_table.hpp"
#include "engine/source_control/gh_requests.hpp"
#include "engine/source_control/github_names.hpp"

namespace tessarin::engine::source_control {
namespace {

using Kind = SourceControlErrorKind;

// One slash must part two non-empty names. "a./.b" passes while "./b" and "a/.." fail: dots may
// stand in a part, but a part may not be just "." or "..". Blanks, percent signs and the UTF-8
// bytes of an accented letter are refused.
TEST(RepositoryName, AcceptsOwnerSlashNameOfPlainBytesOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a/b", true},           {"owner/repo.name-1_x", true}, {"a./.b", true},   {"a", false},
      {"a/", false},           {"/b", false},                 {"a/b/c", false},  {"owner//repo", false},
      {"./b", false},          {"a/..", false},               {"a b/c", false},  {"\xc3\xa4/b", false},
      {"", false},             {"a/b%", false},               {"../b", false},   {"-/-", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_repository_name(c.text), c.ok) << c.text;
}

TEST(PageCursor, LengthAndAlphabet) {
  const std::string allowed = "abcXYZ019+/=_-:";
  EXPECT_TRUE(is_page_cursor(allowed));
  // 256 bytes is the longest cursor accepted; one byte more is refused on the next line.
  EXPECT_TRUE(is_page_cursor(std::string(256, 'a')));
  EXPECT_FALSE(is_page_cursor(std::string(257, 'a')));
  EXPECT_FALSE(is_page_cursor(""));
  EXPECT_FALSE(is_page_cursor("a b"));
  // An escaped "=" is refused although a bare one passes, so a cursor has to arrive already
  // decoded.
  EXPECT_FALSE(is_page_cursor("a%3D"));
  EXPECT_FALSE(is_page_cursor("\xc3\xa4"));
  // This helper looks at bytes alone: an empty text holds no bad byte, yet is_page_cursor refuses
  // it for its length.
  EXPECT_FALSE(has_non_cursor_byte(""));
  EXPECT_TRUE(has_non_cursor_byte("Y3Vyc29y?"));

  EXPECT_EQ(page_cursor_or_none(std::nullopt), std::nullopt);
  EXPECT_EQ(page_cursor_or_none(std::string("Y3Vyc29yOjUw")), "Y3Vyc29yOjUw");
  EXPECT_EQ(page_cursor_or_none(std::string(257, 'a')), std::nullopt);
  EXPECT_EQ(page_cursor_or_none(std::string("bad cursor")), std::nullopt);
}

TEST(GithubNameSegments, AsciiNamesAndEmptySegmentsPass) {
  // The empty segment passes because the bytes are checked and not the length, so a true answer
  // does not promise that a segment holds text.
  std::vector<std::string_view> good = {"some-org", "a.b_c", ""};
  std::vector<std::string_view> accented = {"caf\xc3\xa9"};
  std::vector<std::string_view> percent = {"a%20b"};
  EXPECT_TRUE(is_github_name_segments(good));
  EXPECT_FALSE(is_github_name_segments(accented));
  EXPECT_FALSE(is_github_name_segments(percent));
}

TEST(DiffTooLarge, MatchesLowerCasePhrasesOnly) {
  EXPECT_TRUE(is_diff_too_large_message("could not find pull request diff: diff too large"));
  EXPECT_TRUE(is_diff_too_large_message("the diff exceeded the maximum number of lines (20000)"));
  EXPECT_TRUE(is_diff_too_large_message("maximum number of files"));
  // The match is case-sensitive here, while classify_gh_failure takes "Diff Too Large" as Decode.
  // A caller of this function needs lower-case text to get the same result.
  EXPECT_FALSE(is_diff_too_large_message("Diff too large"));
}

TEST(ClassifyGhFailure, FirstMatchingPhraseDecides) {
  struct Case {
    std::string stderr_text;
    Kind kind;
  };
  // The order of the checks decides, not the place in the text: "authentication required; rate
  // limit" is RateLimited although the other phrase stands first. "Secondary Rate window" matches
  // without the words "rate limit". Text that matches nothing, the empty text included, falls to
  // CommandFailed, and bytes that are not valid UTF-8 do not stop a match.
  const std::vector<Case> cases = {
      {"GraphQL: API rate limit exceeded for user ID 1.", Kind::RateLimited},
      {"You have exceeded a secondary rate limit", Kind::RateLimited},
      {"HTTP 403: Secondary Rate window", Kind::RateLimited},
      {"To get started with GitHub CLI, please run:  gh auth login", Kind::Authentication},
      {"HTTP 401: Bad credentials (https://api.github.com/graphql)", Kind::Authentication},
      {"You are not logged into any GitHub hosts.", Kind::Authentication},
      {"authentication required; rate limit", Kind::RateLimited},
      {"could not compute diff: the diff exceeded the maximum number of lines", Kind::Decode},
      {"Diff Too Large", Kind::Decode},
      {"GraphQL: Could not resolve to a Repository with the name 'a/b'.", Kind::CommandFailed},
      {"", Kind::CommandFailed},
      {"\xff\xfe rate LIMIT", Kind::RateLimited},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_gh_failure(c.stderr_text), c.kind) << c.stderr_text;
}

TEST(SourceControlError, MessagesAndCodes) {
  struct Case {
    Kind kind;
    std::string_view message;
    std::string_view code;
  };
  // Three kinds share pull_requests.command_failed, so a client that sees the code cannot tell an
  // unavailable repository, an unsupported one and a failed command apart; just the messages
  // differ.
  const std::vector<Case> cases = {
      {Kind::RepositoryUnavailable, "Git repository context is unavailable", "pull_requests.command_failed"},
      {Kind::UnsupportedRepository, "GitHub is unavailable for this repository", "pull_requests.command_failed"},
      {Kind::CliUnavailable, "GitHub CLI is not installed", "pull_requests.cli_unavailable"},
      {Kind::Authentication, "GitHub CLI is not authenticated for this host", "pull_requests.authentication"},
      {Kind::RateLimited, "GitHub API rate limit reached", "pull_requests.rate_limited"},
      {Kind::Timeout, "GitHub request timed out", "pull_requests.timeout"},
      {Kind::Decode, "GitHub returned an invalid response", "pull_requests.decode"},
      {Kind::CommandFailed, "GitHub request failed", "pull_requests.command_failed"},
  };
  for (const auto& c : cases) {
    SourceControlError e{c.kind};
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.rpc_code(), c.code);
    // The reply to a client carries the code behind a fixed prefix, and the message is left out.
    EXPECT_EQ(dispatch::call_failure(e.to_error()).text(), "capability error: " + std::string(c.code));
  }
}

TEST(GhOutcome, RunFailuresExitsAndCutOutput) {
  // Gives the kind of the failure, or nullopt when the run counts as a success, so a success where
  // a failure is expected fails the comparison.
  auto kind_of = [](RunResult run) -> std::optional<Kind> {
    auto out = gh_outcome(std::move(run));
    if (out) return std::nullopt;
    return out.error().kind;
  };
  // ENOENT means that gh is not there to be run; another errno such as EACCES is an ordinary
  // failed command.
  EXPECT_EQ(kind_of(std::unexpected(RunError{RunErrorKind::Io, ENOENT})), Kind::CliUnavailable);
  EXPECT_EQ(kind_of(std::unexpected(RunError{RunErrorKind::Io, EACCES})), Kind::CommandFailed);
  EXPECT_EQ(kind_of(std::unexpected(RunError{RunErrorKind::TimedOut})), Kind::Timeout);
  EXPECT_EQ(kind_of(std::unexpected(RunError{RunErrorKind::Other})), Kind::CommandFailed);
  EXPECT_EQ(kind_of(CommandOutput{"", "gh auth login", false, false}), Kind::Authentication);
  // A failed exit is read before a cut output.
  EXPECT_EQ(kind_of(CommandOutput{"", "API rate limit", false, true}), Kind::RateLimited);
  // The exit was good and "{}" would parse, but output that was cut cannot be relied on to be
  // whole, so it counts as Decode.
  EXPECT_EQ(kind_of(CommandOutput{"{}", "", true, true}), Kind::Decode);
  auto fine = gh_outcome(CommandOutput{"{}", "", true, false});
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->stdout_bytes, "{}");
}

TEST(GhCommand, BaseRequest) {
  auto request = gh_command({"api", "user"});
  EXPECT_EQ(request.program, "gh");
  EXPECT_EQ(request.args, (std::vector<std::string>{"api", "user"}));
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(request.env, (Env{{"GH_PROMPT_DISABLED", "1"}, {"GH_HOST", "github.com"}}));
  EXPECT_FALSE(request.cwd);
  EXPECT_FALSE(request.stdin_bytes);
  EXPECT_EQ(request.timeout, std::chrono::seconds(20));
  EXPECT_EQ(request.max_output_bytes, 1048576u);
}

TEST(CanonicalChangeRequestUrl, AcceptsOnlyGithubPullUrls) {
  struct Case {
    std::string url;
    std::optional<std::string> canonical;
  };
  // Query and fragment go, as does 443, the default port of https; scheme and host turn lower case
  // while owner and repository keep theirs. The number must be positive and fit 64 bits:
  // 18446744073709551616 is 2^64, one past the largest. Its text is kept as written, so "007"
  // stays "007". Anything after it in the path, even a lone slash, is refused.
  const std::vector<Case> cases = {
      {"https://github.com/o/r/pull/12", "https://github.com/o/r/pull/12"},
      {"https://github.com/o/r/pull/12?tab=files#diff", "https://github.com/o/r/pull/12"},
      {"HTTPS://GitHub.COM/Some-Org/a.b_c/pull/7", "https://github.com/Some-Org/a.b_c/pull/7"},
      {"https://github.com:443/o/r/pull/1", "https://github.com/o/r/pull/1"},
      {"https://github.com/o/r/pull/007", "https://github.com/o/r/pull/007"},
      {"https://github.com/o/r/pull/+5", "https://github.com/o/r/pull/+5"},
      {"https://github.com/o/r/pull/12/files", std::nullopt},
      {"https://github.com/o/r/pull/12/", std::nullopt},
      {"https://github.com/o/r/issues/12", std::nullopt},
      {"https://github.com/o/r/pull/0", std::nullopt},
      {"https://github.com/o/r/pull/18446744073709551616", std::nullopt},
      {"https://github.com/o/r/pull/x1", std::nullopt},
      {"http://github.com/o/r/pull/1", std::nullopt},
      {"https://github.com:8443/o/r/pull/1", std::nullopt},
      {"https://user@github.com/o/r/pull/1", std::nullopt},
      {"https://user:pw@github.com/o/r/pull/1", std::nullopt},
      {"https://gist.github.com/o/r/pull/1", std::nullopt},
      {"https://github.com/o%20x/r/pull/1", std::nullopt},
      {"https://github.com//r/pull/1", std::nullopt},
      {"github.com/o/r/pull/1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = canonical_change_request_url(c.url);
    if (c.canonical) {
      ASSERT_TRUE(got) << c.url;
      EXPECT_EQ(*got, *c.canonical);
    } else {
      // Reading *got in the message is fine because the message is built just when the assertion
      // fails, and then got holds a value.
      ASSERT_FALSE(got) << c.url << " gave " << *got;
      EXPECT_EQ(got.error().kind, Kind::UnsupportedRepository);
    }
  }
}

}  // namespace
}  // namespace tessarin::engine::source_control
