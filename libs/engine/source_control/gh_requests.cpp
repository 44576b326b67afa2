/*
 * Builds the request for a gh run, turns the run's result into whole output or a single error
 * kind, and checks the URLs that go with such requests. A caller passes its arguments through
 * `gh_command`, hands the request to a runner and gives the result to `gh_outcome`, which reads
 * standard error only when gh itself reported failure. Pull request URLs are first reduced to one
 * canonical form, which can then be split by position alone.
 */
#include "engine/source_control/gh_requests.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/source_control/github_names.hpp"

namespace tessarin::engine::source_control {

namespace {

// The search is case-sensitive, so the caller lowers the text and writes the phrases in lower
// case.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto phrase : phrases)
    if (text.find(phrase) != std::string_view::npos) return true;
  return false;
}

std::unexpected<SourceControlError> failure(SourceControlErrorKind kind) {
  return std::unexpected(SourceControlError{kind});
}

// An unsigned decimal number that fits 64 bits, with an optional "+".
bool is_pull_number(std::string_view text) {
  // `from_chars` accepts no plus sign, so one is removed first; "++1" still fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses "12a", where parsing stops early; the error code refuses numbers past 64
  // bits, and zero is refused by value.
  return ec == std::errc{} && end == text.data() + text.size() && n != 0;
}

}  // namespace

// Prompts are turned off because nobody can answer them: standard input is the null device. Output
// past the 1 MiB kept here is later reported by `gh_outcome` as Decode.
CommandRequest gh_command(std::vector<std::string> args) {
  return CommandRequest{.program = "gh",
                        .args = std::move(args),
                        .env = {{"GH_PROMPT_DISABLED", "1"}, {"GH_HOST", std::string(github_host)}},
                        .stdin_bytes = std::nullopt,
                        .cwd = std::nullopt,
                        .timeout = std::chrono::seconds(20),
                        .max_output_bytes = 1024 * 1024};
}

SourceControlErrorKind classify_gh_failure(std::string_view stderr_bytes) {
  auto text = text::ascii_lower(text::decode_lossy(stderr_bytes));
  // Tested before the authentication phrases, since a rate limit message may also mention them:
  // "rate limit exceeded; authenticated requests get more" contains "authenticate".
  if (contains_any(text, {"rate limit", "secondary rate"})) return SourceControlErrorKind::RateLimited;
  if (contains_any(text, {"not logged", "authentication", "authenticate", "gh auth login", "bad credentials"}))
    return SourceControlErrorKind::Authentication;
  if (is_diff_too_large_message(text)) return SourceControlErrorKind::Decode;
  return SourceControlErrorKind::CommandFailed;
}

std::expected<CommandOutput, SourceControlError> gh_outcome(RunResult run) {
  if (!run) {
    if (run.error().not_found()) return failure(SourceControlErrorKind::CliUnavailable);
    if (run.error().kind == RunErrorKind::TimedOut) return failure(SourceControlErrorKind::Timeout);
    return failure(SourceControlErrorKind::CommandFailed);
  }
  // Failure is judged before truncation, so a failed run keeps its own reason even when its output
  // was also cut.
  if (!run->success) return failure(classify_gh_failure(run->stderr_bytes));
  if (run->stdout_truncated) return failure(SourceControlErrorKind::Decode);
  return std::move(*run);
}

std::optional<PullRequestUrlPieces> pull_request_url_pieces(std::string_view canonical) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    auto slash = canonical.find('/', start);
    pieces.push_back(canonical.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (pieces.size() != 7) return std::nullopt;
  return PullRequestUrlPieces{std::string(pieces[3]), std::string(pieces[4]), std::string(pieces[6])};
}

std::expected<std::string, SourceControlError> canonical_change_request_url(std::string_view url) {
  auto unsupported = failure(SourceControlErrorKind::UnsupportedRepository);
  auto parsed = boost::urls::parse_uri(text::trim_ascii(url));
  if (!parsed) return unsupported;
  const auto& u = *parsed;
  if (text::ascii_lower(std::string_view(u.scheme())) != "https") return unsupported;
  if (u.host_type() != boost::urls::host_type::name) return unsupported;
  if (text::ascii_lower(std::string_view(u.encoded_host())) != github_host) return unsupported;
  if (u.has_userinfo()) return unsupported;
  // An explicit 443 is the https default and is accepted, then left out of the result.
  if (u.has_port() && u.port() != "443") return unsupported;
  std::string_view path = u.encoded_path();
  if (!path.starts_with('/')) return unsupported;
  path.remove_prefix(1);
  std::array<std::string_view, 4> segments;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto slash = path.find('/');
    // A slash must follow each of the first three segments and none may follow the fourth:
    // "o/r/pull" ends too early, while "o/r/pull/12/files" and "o/r/pull/12/" go on too long.
    if ((slash == std::string_view::npos) != (i + 1 == segments.size())) return unsupported;
    segments[i] = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  const auto& [owner, repo, pull, number] = segments;
  std::array<std::string_view, 2> names = {owner, repo};
  if (owner.empty() || repo.empty() || !is_github_name_segments(names)) return unsupported;
  if (pull != "pull" || !is_pull_number(number)) return unsupported;
  return "https://" + std::string(github_host) + "/" + std::string(owner) + "/" + std::string(repo) + "/pull/" +
         std::string(number);
}

std::optional<std::string> normalized_web_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text::trim(text));
  if (!parsed) return std::nullopt;
  // The parse result is only a view of the text; changing parts needs this owning copy.
  boost::urls::url url(*parsed);
  // Lowered first, because the comparison below is case-sensitive.
  url.normalize_scheme();
  if (url.scheme() != "http" && url.scheme() != "https") return std::nullopt;
  if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
  url.set_encoded_host(text::ascii_lower(std::string_view(url.encoded_host())));
  if (url.encoded_path().empty()) url.set_encoded_path("/");
  return std::string(url.buffer());
}

}  // namespace tessarin::engine::source_control
