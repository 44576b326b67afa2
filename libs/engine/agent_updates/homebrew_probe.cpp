/*
 * Asks two sources for a package's version, the web API and then the local brew program, and
 * answers with the newer one. Both replies go through one parser, which knows the two JSON shapes
 * and yields a comparable version or an error text. A failure of one source stays hidden while the
 * other answers.
 */
#include "engine/agent_updates/homebrew_probe.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "base/json/parse.hpp"
#include "base/text/unicode.hpp"
#include "engine/agent_updates/agent_command.hpp"
#include "engine/agent_updates/version_text.hpp"

namespace tessarin::engine::agent_updates {

namespace {

// The string at a path of member names and array indexes, if there is one.
const json::Value* at_path(const json::Value& root, std::initializer_list<std::string_view> path) {
  // The result points into the root value, so it must not be used after the parsed document is
  // gone.
  const json::Value* at = &root;
  for (auto step : path) {
    if (at->is_object()) {
      at = at->find(step);
    } else if (at->is_array() && step == "0") {
      // On an array only the step "0" is understood, and an empty array counts as a missing path.
      at = at->as_array().empty() ? nullptr : &at->as_array().front();
    } else {
      return nullptr;
    }
    if (!at) return nullptr;
  }
  // A number or object at the end of the path counts as absent, which lets callers read a string
  // without checking again.
  return at->is_string() ? at : nullptr;
}

rt::Awaitable<TextOutcome> from_api(const ProbeContext& context, const HomebrewInstall& install) {
  // A base ending in "/" would otherwise give a double slash before "api".
  std::string base = context.hosts.homebrew_api;
  while (base.ends_with('/')) base.pop_back();
  // The name is escaped to stay one path segment: "a+b" is sent as "a%2Bb".
  auto body = co_await probe_get(context,
                                 fmt::format("{}/api/{}/{}.json", base, install.cask ? "cask" : "formula",
                                             boost::urls::encode(install.name, boost::urls::unreserved_chars)),
                                 "Homebrew version check failed");
  if (!body) co_return body;
  co_return parse_homebrew_version(install.cask, *body);
}

rt::Awaitable<TextOutcome> from_brew(const ProbeContext& context, const HomebrewInstall& install) {
  std::error_code ec;
  // With the error code passed in, an unreadable path gives false instead of throwing.
  if (!std::filesystem::is_regular_file(install.brew, ec))
    co_return std::unexpected(fmt::format("Homebrew was not found at {}", install.brew.string()));
  AgentCommand command{.timeout = probe_limit,
                       .program = install.brew,
                       .args = {"info", install.cask ? "--cask" : "--formula", "--json=v2", install.name},
                       .env = {}};
  // Keeps brew from prompting, and from updating itself before it answers.
  for (const char* name :
       {"NONINTERACTIVE", "HOMEBREW_NO_ANALYTICS", "HOMEBREW_NO_ENV_HINTS", "HOMEBREW_NO_EMOJI", "HOMEBREW_NO_AUTO_UPDATE"})
    command.env.emplace_back(name, "1");
  auto ran = co_await run_agent_command(std::move(command), context.env, context.clock.get());
  if (!ran) co_return std::unexpected(ran.error());
  co_return parse_homebrew_version(install.cask, *ran);
}

}  // namespace

TextOutcome parse_homebrew_version(bool cask, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected("Homebrew version response was invalid: " + parsed.error().message());
  const json::Value* found = nullptr;
  if (cask) {
    // The API puts the version at the top level, while brew wraps its entries in an array, so the
    // second path is tried when the first finds nothing.
    found = at_path(*parsed, {"version"});
    if (!found) found = at_path(*parsed, {"casks", "0", "version"});
  } else {
    found = at_path(*parsed, {"versions", "stable"});
    if (!found) found = at_path(*parsed, {"formulae", "0", "versions", "stable"});
  }
  const auto whole = found ? text::trim(found->as_string()) : std::string_view();
  if (whole.empty()) return std::unexpected(std::string("Homebrew version response contained no version"));
  // A cask version can carry more after a comma: "1.2.3,456" becomes "1.2.3". Without a comma the
  // whole text is kept.
  const auto version = text::trim(whole.substr(0, whole.find(',')));
  if (!parse_version_core(version)) return std::unexpected(fmt::format("Homebrew version {} is not comparable", whole));
  // Copied, because the view points into the parsed document, which ends here.
  return std::string(version);
}

rt::Awaitable<TextOutcome> probe_homebrew_latest(const ProbeContext& context, HomebrewInstall install) {
  auto api = co_await from_api(context, install);
  auto brew = co_await from_brew(context, install);
  // When brew's version is not newer, the API's is taken.
  if (api && brew) co_return version_is_newer(*brew, *api) ? *brew : *api;
  if (api) co_return api;
  if (brew) co_return brew;
  co_return std::unexpected(fmt::format("{}; {}", api.error(), brew.error()));
}

}  // namespace tessarin::engine::agent_updates
