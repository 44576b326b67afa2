/*
 * Learns an agent's newest version, or just whether an update exists, either from a JSON reply
 * over HTTP or by running the agent's own program and reading its output. HTTP probes go through
 * one request function and commands through one builder, so both kinds share the same time limit.
 * Failures come back as text. The coroutines hold the context by reference, so the caller must
 * keep it alive until they finish, while strings and paths are taken by value and live in the
 * coroutine.
 */
#include "engine/agent_updates/latest_probes.hpp"

#include <fmt/format.h>

#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/text/unicode.hpp"
#include "engine/agent_updates/agent_command.hpp"
#include "engine/agent_updates/install_table.hpp"
#include "engine/agent_updates/version_text.hpp"

namespace tessarin::engine::agent_updates {

namespace {

// Not a coroutine itself: it hands on the one from `probe_get`, which owns the address and the
// message but only refers to the context.
rt::Awaitable<TextOutcome> fetch(const ProbeContext& context, std::string url) {
  return probe_get(context, std::move(url), "latest-version check failed");
}

// The string member `key` of a JSON object body.
std::expected<std::optional<std::string>, std::string> string_in_body(const std::string& body, std::string_view key) {
  // Two kinds of miss are kept apart: a body that is not JSON is an error, while a missing member
  // is an empty optional inside a success.
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected("latest-version response was invalid: " + parsed.error().message());
  return json::string_member_copy(*parsed, key);
}

std::string_view skip_to_alnum(std::string_view line) {
  // Drops leading marks, blanks and bullets, so "* Already up to date." compares equal to the bare
  // sentence. The bytes of non-ASCII symbols fall outside these ranges and go too. A line without
  // letters or digits ends up empty.
  while (!line.empty() && !((line.front() >= 'a' && line.front() <= 'z') || (line.front() >= 'A' && line.front() <= 'Z') ||
                            (line.front() >= '0' && line.front() <= '9')))
    line.remove_prefix(1);
  return line;
}

// The lines are views into the given text, which must outlive them. "a\nb\n" gives "a", "b" and an
// empty last line, and empty text gives one empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const auto end = text.find('\n');
    // For the last line the end is `npos`, and the view takes all that remains.
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

AgentCommand probe_command(std::filesystem::path executable, std::vector<std::string> args) {
  return {.timeout = probe_limit, .program = std::move(executable), .args = std::move(args), .env = {}};
}

}  // namespace

// Removes all slashes at the end, however many, so that joining with "/" gives exactly one.
std::string without_trailing_slash(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

rt::Awaitable<TextOutcome> probe_get(const ProbeContext& context, std::string url, std::string failure) {
  // A context may come without a client, which is reported as a failed check before anything is
  // dereferenced.
  if (!context.client) co_return std::unexpected(failure + ": no HTTP client");
  http::Request request;
  request.url = std::move(url);
  request.headers.push_back(fmt::format("User-Agent: {}", probe_user_agent));
  // An error status has to arrive as a failure, or the body of an error page would be handed on as
  // an answer.
  request.fail_on_error_status = true;
  request.connect_timeout = probe_limit;
  request.timeout = probe_limit;
  auto response = co_await context.client->request(std::move(request));
  if (!response) co_return std::unexpected(failure + ": " + response.error().message());
  co_return std::move(response->body);
}

// A variable that is unset or empty leaves the built-in host in place. Values are taken as
// written, and the npm and GitHub probes cut trailing slashes when they build an address.
ProbeHosts ProbeHosts::from(const env::Environment& env) {
  ProbeHosts hosts;
  if (auto npm = env.non_empty("TESSARIN_AGENT_NPM_REGISTRY")) hosts.npm_registry = *npm;
  if (auto github = env.non_empty("TESSARIN_AGENT_GITHUB_API")) hosts.github_api = *github;
  if (auto homebrew = env.non_empty("TESSARIN_AGENT_HOMEBREW_API")) hosts.homebrew_api = *homebrew;
  if (auto web = env.non_empty("TESSARIN_AGENT_GITHUB_WEB")) hosts.github_web = *web;
  if (auto acp = env.non_empty("TESSARIN_AGENT_ACP_REGISTRY")) hosts.acp_registry = *acp;
  if (auto host = env.non_empty("TESSARIN_AGENT_ANTIGRAVITY_DOWNLOAD_HOST")) hosts.antigravity_download_host = *host;
  return hosts;
}

rt::Awaitable<TextOutcome> probe_npm_latest(const ProbeContext& context, std::string package, std::string dist_tag) {
  std::string encoded;
  // A scoped name contains a slash that must not split the path: "@scope/name" becomes
  // "@scope%2fname", leaving the tag as the segment after it.
  for (char c : package) encoded += c == '/' ? std::string("%2f") : std::string(1, c);
  auto body = co_await fetch(context, fmt::format("{}/{}/{}", without_trailing_slash(context.hosts.npm_registry),
                                                  encoded, dist_tag));
  if (!body) co_return std::unexpected(body.error());
  auto version = string_in_body(*body, "version");
  if (!version) co_return std::unexpected(version.error());
  // A missing version and one that cannot be compared give the same error, so callers only receive
  // text that parses as a version.
  if (!*version || !parse_version_core(**version))
    co_return std::unexpected(std::string("latest-version response contained no version"));
  co_return std::move(**version);
}

rt::Awaitable<TextOutcome> probe_github_latest(const ProbeContext& context, std::string repository,
                                               std::string tag_prefix) {
  auto body = co_await fetch(context, fmt::format("{}/repos/{}/releases/latest",
                                                  without_trailing_slash(context.hosts.github_api), repository));
  if (!body) co_return std::unexpected(body.error());
  auto tag = string_in_body(*body, "tag_name");
  if (!tag) co_return std::unexpected(tag.error());
  // The order matters: the tag must exist before it is read, and must start with the prefix before
  // the prefix is cut. With "rust-v", the tag "rust-v0.5.0" gives "0.5.0", while "v0.5.0" is an
  // error.
  if (!*tag || !(*tag)->starts_with(tag_prefix) || !parse_version_core(std::string_view(**tag).substr(tag_prefix.size())))
    co_return std::unexpected(std::string("latest-version response contained no version"));
  co_return (*tag)->substr(tag_prefix.size());
}

std::optional<std::string> parse_claude_doctor_channel(std::string_view output) {
  constexpr std::string_view marker = "Auto-update channel:";
  for (auto line : lines_of(output)) {
    line = text::trim(line);
    // Lines without the marker are passed over, and so is a marked line naming another channel:
    // "Auto-update channel: beta" does not end the search.
    if (!line.starts_with(marker)) continue;
    const auto channel = text::trim(line.substr(marker.size()));
    if (channel == "stable" || channel == "latest") return std::string(channel);
  }
  return std::nullopt;
}

rt::Awaitable<std::optional<std::string>> read_claude_channel(const ProbeContext& context,
                                                              std::filesystem::path executable) {
  // The Homebrew folder name already tells the channel, so the program is not started in that
  // case.
  if (auto channel = claude_homebrew_channel(executable)) co_return channel;
  std::vector<std::string> args{"doctor"};
  auto command = probe_command(std::move(executable), std::move(args));
  auto doctor = co_await run_agent_command(std::move(command), context.env, context.clock.get());
  // A failed run and output without a known channel look the same to the caller, and the error
  // text is dropped.
  if (!doctor) co_return std::nullopt;
  co_return parse_claude_doctor_channel(*doctor);
}

rt::Awaitable<std::expected<LatestOutcome, std::string>> hermes_update_verdict(const ProbeContext& context,
                                                                               std::filesystem::path executable) {
  std::vector<std::string> args{"update", "--check"};
  auto command = probe_command(std::move(executable), std::move(args));
  auto ran = co_await run_agent_command(std::move(command), context.env, context.clock.get());
  if (!ran) co_return std::unexpected(ran.error());
  // The first line with a known verdict decides, and the lines before it are ignored.
  for (auto line : lines_of(*ran)) {
    const auto s = skip_to_alnum(line);
    if (s == "Already up to date.") co_return outcome::UpToDate{};
    // Both parts are required, as in "Update available: 3 commits behind main". The opening words
    // alone are not enough.
    if (s.starts_with("Update available: ") && s.find(" behind ") != std::string_view::npos)
      co_return outcome::UpdateAvailable{};
    if (s.starts_with("Update available (behind ") && s.ends_with(").")) co_return outcome::UpdateAvailable{};
  }
  // Unknown wording is an error, so a changed message is not mistaken for being up to date.
  co_return std::unexpected(std::string("Hermes update check returned no recognizable verdict"));
}

rt::Awaitable<TextOutcome> grok_latest_version(const ProbeContext& context, std::filesystem::path executable,
                                               std::vector<std::string> args) {
  auto command = probe_command(std::move(executable), std::move(args));
  auto ran = co_await run_agent_command(std::move(command), context.env, context.clock.get());
  if (!ran) co_return std::unexpected(ran.error());
  std::optional<std::string> last;
  std::string_view rest = *ran;
  // Keeps the last version in the output: if the current one is printed before the newest, as in
  // "1.2.0 -> 1.3.0", the result is "1.3.0".
  while (auto token = find_version_token(rest)) {
    last = *token;
    // Go on after this token.
    const auto at = rest.find(*token);
    // Cutting up to the token's end shortens the text on each pass, which is what ends the loop
    // and keeps a token from being found twice.
    rest.remove_prefix(at + token->size());
  }
  if (!last) co_return std::unexpected(std::string("command returned no recognizable version"));
  co_return *last;
}

}  // namespace tessarin::engine::agent_updates
