/*
 * Fetches the registry's entry for the Antigravity server, turns it into a release, and reads a
 * version out of a server program's output. The probe awaits the response body and passes it to
 * the entry parser. That parser insists on the right id and a semantic version but treats the
 * archive as optional: one that fails a check is dropped and the release is still returned. The
 * version and address checks keep no state between calls.
 */
#include "engine/agent_updates/antigravity_probe.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::engine::agent_updates {

namespace {

constexpr std::string_view no_valid_version = "Antigravity ACP release response contained no valid version";

// Plain ASCII comparison: unlike `std::isdigit` it does not depend on the locale and is defined
// for negative `char` values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated non-empty identifiers; numeric ones without leading zeros
// when `numeric_rule` (pre-release), any for build metadata.
bool identifiers(std::string_view text, bool numeric_rule) {
  // Makes a bare separator invalid: "1.0.0-" and "1.0.0+" both arrive here with empty text.
  if (text.empty()) return false;
  for (;;) {
    const auto end = text.find('.');
    const auto part = text.substr(0, end);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return false;
    // "0" and "01a" pass, "01" does not: the leading zero matters only when the whole part is
    // digits and longer than one character.
    if (numeric_rule && part.size() > 1 && part.front() == '0' && std::all_of(part.begin(), part.end(), is_digit))
      return false;
    if (end == std::string_view::npos) return true;
    // Drops the part and its dot. After a trailing dot, as in "rc.", the next round sees an empty
    // part and rejects the text.
    text.remove_prefix(end + 1);
  }
}

bool numeric(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), is_digit) && !(part.size() > 1 && part.front() == '0');
}

bool accepted_archive(std::string_view url, const std::string& host) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  // `path()` is percent-decoded, so "%2e%2e" between slashes is caught by the "/../" search just
  // like a literal "..".
  const auto path = parsed->path();
  return parsed->scheme() == "https" && parsed->encoded_host() == host && !parsed->has_port() &&
         !parsed->has_query() && !parsed->has_fragment() && !parsed->has_userinfo() && path.size() >= 25 &&
         path.starts_with("/agy-extensions/releases/") && path.find("/../") == std::string::npos;
}

}  // namespace

bool is_semantic_version(std::string_view text) {
  // Build metadata is cut off first because it may itself contain "-": "1.2.1+a-b" must give the
  // core "1.2.1" and no pre-release.
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1), false)) return false;
    text = text.substr(0, plus);
  }
  // The first dash starts the pre-release and later ones belong to it: "1.0.0-rc-1" has the
  // pre-release "rc-1".
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!identifiers(text.substr(dash + 1), true)) return false;
    text = text.substr(0, dash);
  }
  for (int i = 0; i < 3; ++i) {
    const auto end = text.find('.');
    if ((i < 2) == (end == std::string_view::npos)) return false;
    if (!numeric(text.substr(0, end))) return false;
    if (end != std::string_view::npos) text.remove_prefix(end + 1);
  }
  return true;
}

std::expected<AntigravityRelease, std::string> parse_antigravity_entry(std::string_view body,
                                                                       const std::optional<std::string>& download_host) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected("Antigravity ACP release response was invalid: " + parsed.error().message());
  if (!parsed->is_object()) return std::unexpected(std::string(no_valid_version));
  const auto* id = parsed->find("id");
  const auto* version = parsed->find("version");
  if (!id || !id->is_string() || id->as_string() != "antigravity-acp" || !version || !version->is_string() ||
      !is_semantic_version(version->as_string()))
    return std::unexpected(std::string(no_valid_version));
  AntigravityRelease release{.version = version->as_string(), .archive = std::nullopt};
  const auto* linux = json::object_member(json::object_member(json::object_member(&*parsed, "distribution"), "binary"), "linux-x86_64");
  // With no Linux entry or no download host the version alone is still a valid answer, and
  // `archive` stays empty.
  if (!linux || !download_host) return release;
  const auto* cmd = linux->find("cmd");
  const auto* archive = linux->find("archive");
  if (cmd && cmd->is_string() && (cmd->as_string() == "agy_acp_server.par" || cmd->as_string() == "./agy_acp_server.par") &&
      archive && archive->is_string() && accepted_archive(archive->as_string(), *download_host))
    release.archive = archive->as_string();
  return release;
}

// `context` is held by reference and read again after the wait for the body, so the caller must
// keep it alive until this coroutine has finished.
rt::Awaitable<std::expected<AntigravityRelease, std::string>> probe_antigravity_release(const ProbeContext& context) {
  // The registry path begins with "/", so a slash at the end of the host is removed to avoid a
  // double one.
  auto url = without_trailing_slash(context.hosts.acp_registry) + std::string(antigravity_registry_path);
  auto fetching = probe_get(context, std::move(url), "Antigravity ACP release check failed");
  auto body = co_await std::move(fetching);
  if (!body) co_return std::unexpected(body.error());
  co_return parse_antigravity_entry(*body, context.hosts.antigravity_download_host);
}

std::optional<std::string> antigravity_version_from_output(std::string_view output) {
  constexpr std::string_view label = "Build label: ";
  for (;;) {
    const auto end = output.find('\n');
    auto line = output.substr(0, end);
    // Output with CRLF line ends leaves a "\r" after the split at "\n"; it is not part of the
    // value.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(label)) {
      auto value = text::trim(line.substr(label.size()));
      if (value.starts_with("agy_acp_server_")) value.remove_prefix(std::string_view("agy_acp_server_").size());
      // The first label line decides: if its value is empty the search ends with none, and later
      // lines are not tried. "Build label: agy_acp_server_1.2.1" gives "1.2.1".
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    if (end == std::string_view::npos) return std::nullopt;
    output.remove_prefix(end + 1);
  }
}

}  // namespace tessarin::engine::agent_updates
