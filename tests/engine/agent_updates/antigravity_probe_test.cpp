// The Antigravity ACP server's release from the ACP agent registry: which
// entries give a version, which archive addresses are kept, the semantic
// version rule, the server's build label; and a check of a scripted server
// against a loopback registry.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/agent_updates/antigravity_probe.hpp"
#include "engine/agent_updates/update_apply.hpp"
#include "engine/agent_updates/update_check.hpp"
#include "support.hpp"

namespace tessarin::engine::agent_updates {
namespace {

using Reply = test::FakeHttpServer::Reply;
using api::HarnessUpdatePhase;

// The parser is given this as the one allowed download host. It has to match the archive's host in
// full, so a longer name that merely starts with it, or the same name with port 8443, loses the
// archive.
constexpr std::string_view host = "downloads.example";

// Doubled braces are fmt's escape for one literal brace, and each `{}` takes an argument in the
// order of the call, where `id` comes first although it is the last parameter. Values go in
// without JSON escaping, so a quote or backslash in one would break the body.
std::string entry(std::string_view version, std::string_view cmd, std::string_view archive,
                  std::string_view id = "antigravity-acp") {
  return fmt::format(R"({{"id":"{}","version":"{}","distribution":{{"binary":{{"linux-x86_64":)"
                     R"({{"cmd":"{}","archive":"{}"}}}}}}}})",
                     id, version, cmd, archive);
}

// Meets every condition the table tests: https, the expected host, no user info, port, query or
// fragment, and a path under `/agy-extensions/releases/`. Rows break one condition at a time, some
// by appending to this string.
const std::string good_archive = "https://downloads.example/agy-extensions/releases/linux/agy-acp-server-1.2.1.zip";

// Version and archive are judged apart. An unacceptable command or address drops the archive but
// still yields the version, so a new release can be reported; a wrong id, a version such as `1.2`
// or a body that is not an object fails the whole entry.
TEST(AntigravityEntry, VersionsAndArchives) {
  const struct {
    std::string name;
    std::string body;
    // With nullopt no host is allowed, so even the good archive is dropped and the version alone
    // remains.
    std::optional<std::string> download_host;
    std::expected<AntigravityRelease, std::string> want;
  } cases[] = {
      {"accepted", entry("1.2.1", "agy_acp_server.par", good_archive), std::string(host),
       AntigravityRelease{"1.2.1", good_archive}},
      {"dot-slash command", entry("1.2.1", "./agy_acp_server.par", good_archive), std::string(host),
       AntigravityRelease{"1.2.1", good_archive}},
      {"no download host set", entry("1.2.1", "agy_acp_server.par", good_archive), std::nullopt,
       AntigravityRelease{"1.2.1", std::nullopt}},
      {"another command", entry("1.2.1", "sh", good_archive), std::string(host), AntigravityRelease{"1.2.1", std::nullopt}},
      {"plain http", entry("1.2.1", "agy_acp_server.par", "http://downloads.example/agy-extensions/releases/linux/a.zip"),
       std::string(host), AntigravityRelease{"1.2.1", std::nullopt}},
      {"another host",
       entry("1.2.1", "agy_acp_server.par", "https://downloads.example.evil/agy-extensions/releases/linux/a.zip"),
       std::string(host), AntigravityRelease{"1.2.1", std::nullopt}},
      {"a port",
       entry("1.2.1", "agy_acp_server.par", "https://downloads.example:8443/agy-extensions/releases/linux/a.zip"),
       std::string(host), AntigravityRelease{"1.2.1", std::nullopt}},
      {"a query", entry("1.2.1", "agy_acp_server.par", good_archive + "?x=1"), std::string(host),
       AntigravityRelease{"1.2.1", std::nullopt}},
      {"a fragment", entry("1.2.1", "agy_acp_server.par", good_archive + "#x"), std::string(host),
       AntigravityRelease{"1.2.1", std::nullopt}},
      {"user info", entry("1.2.1", "agy_acp_server.par", "https://me@downloads.example/agy-extensions/releases/l/a.zip"),
       std::string(host), AntigravityRelease{"1.2.1", std::nullopt}},
      {"another path", entry("1.2.1", "agy_acp_server.par", "https://downloads.example/other/releases/linux/a.zip"),
       std::string(host), AntigravityRelease{"1.2.1", std::nullopt}},
      {"a path that climbs out",
       entry("1.2.1", "agy_acp_server.par", "https://downloads.example/agy-extensions/releases/../../evil.zip"),
       std::string(host), AntigravityRelease{"1.2.1", std::nullopt}},
      {"no distribution", R"({"id":"antigravity-acp","version":"1.3.0"})", std::string(host),
       AntigravityRelease{"1.3.0", std::nullopt}},
      {"another agent", entry("1.2.1", "agy_acp_server.par", good_archive, "other"), std::string(host),
       std::unexpected(std::string("Antigravity ACP release response contained no valid version"))},
      {"not semantic", entry("1.2", "agy_acp_server.par", good_archive), std::string(host),
       std::unexpected(std::string("Antigravity ACP release response contained no valid version"))},
      {"an array", "[]", std::string(host),
       std::unexpected(std::string("Antigravity ACP release response contained no valid version"))},
  };
  // Comparing two `std::expected` values covers both sides: the release's version and archive on
  // success, the exact message on failure.
  for (const auto& c : cases) EXPECT_EQ(parse_antigravity_entry(c.body, c.download_host), c.want) << c.name;
  // A lone brace is not JSON at all, unlike `[]` in the table, which parses but holds no entry.
  // The two cases carry different messages, and here just the prefix is fixed.
  auto broken = parse_antigravity_entry("{", std::string(host));
  // Must be an ASSERT: calling `error()` on an expected that holds a value is undefined behaviour.
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Antigravity ACP release response was invalid: ")) << broken.error();
}

TEST(AntigravityEntry, SemanticVersions) {
  // A hyphen may appear inside a pre-release identifier (`alpha-2`), and zero on its own is a
  // valid number, as in `0.0.0` and `1.0.0-0.3.7`.
  for (std::string_view ok : {"1.2.1", "0.0.0", "10.20.30", "1.2.1-rc.1", "1.2.1-alpha-2", "1.2.1+build.7", "1.0.0-0.3.7"})
    EXPECT_TRUE(is_semantic_version(ok)) << ok;
  // Refused here: too few or too many numbers, leading zeros in the core or in a numeric
  // pre-release part (`1.2.3-01`), empty identifiers (`1.2.3-`, `a..b`), a `v` prefix and
  // surrounding blanks.
  for (std::string_view bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", "1.2.3-", "1.2.3-01",
                               "1.2.3+", "1.2.3-a..b", "1.2.x", " 1.2.3"})
    EXPECT_FALSE(is_semantic_version(bad)) << bad;
}

TEST(AntigravityEntry, BuildLabel) {
  // The label may stand on a later line, and its `agy_acp_server_` prefix is removed, leaving
  // `1.2.1`.
  EXPECT_EQ(antigravity_version_from_output("Antigravity ACP\nBuild label: agy_acp_server_1.2.1\n"), "1.2.1");
  // The prefix is optional, and the carriage return must not end up in the version.
  EXPECT_EQ(antigravity_version_from_output("Build label: 1.2.0\r\n"), "1.2.0");
  // A line must say `Build label:` to count. The `1.2.1` on the first line is not picked up here
  // either; that fallback shows in the check below, where `agy 1.2.1 (linux)` gives an installed
  // version.
  EXPECT_EQ(antigravity_version_from_output("agy 1.2.1\nlabel: agy_acp_server_9.9.9"), std::nullopt);
  EXPECT_EQ(antigravity_version_from_output("Build label: \n"), std::nullopt);
}

using AntigravityCheck = test_support::UpdatesFixture;

// Each row runs a complete check: a shell script plays the server and prints its version, the fake
// HTTP server plays the registry, and the resulting state and stored release are compared.
TEST_F(AntigravityCheck, TheRegistryReleaseIsOfferedAndKept) {
  const std::string path(antigravity_registry_path);
  const struct {
    std::string name;
    // Placed between single quotes in the script's `echo`, so it must not contain one. A newline
    // inside passes through and gives the program several lines of output.
    std::string server_output;
    Reply registry;
    HarnessUpdatePhase phase;
    std::optional<std::string> installed;
    std::optional<std::string> latest;
    // The start of the expected message, or nullopt when the check must succeed.
    std::optional<std::string> error;
  } cases[] = {
      {"build label, newer release", "Antigravity\nBuild label: agy_acp_server_1.2.0",
       Reply(200, {}, entry("1.2.1", "agy_acp_server.par", good_archive)), HarnessUpdatePhase::Available, "1.2.0", "1.2.1",
       std::nullopt},
      {"first line's version", "agy 1.2.1 (linux)\nother 9.9.9", Reply(200, {}, entry("1.2.1", "agy_acp_server.par", good_archive)),
       HarnessUpdatePhase::Current, "1.2.1", "1.2.1", std::nullopt},
      {"registry down", "Build label: agy_acp_server_1.2.0", Reply(503, {}, "busy"), HarnessUpdatePhase::Failed, "1.2.0",
       std::nullopt, "Antigravity ACP release check failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `updates` is still null in the first row. Later rows wait for the previous instance to shut
    // down before its registry and feed are replaced, so no work of an earlier row runs into the
    // next.
    if (updates) rt::block_on(runtime, updates->shutdown());
    registry = std::make_shared<harness::HarnessRegistry>();
    // The agent has to be registered before `open()`, and in the fresh registry made for this row.
    agent(HarnessKind::Antigravity, script(c.name == "registry down" ? "agy-down" : "agy", "echo '" + c.server_output + "'"));
    feeds.set(path, c.registry);
    open();
    auto failed = run(check_harness_updates(updates, HarnessKind::Antigravity));
    const auto s = state(HarnessKind::Antigravity);
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.installed_version, c.installed);
    EXPECT_EQ(s.latest_version, c.latest);
    if (c.error) {
      // Stops the test here if no error came back, since the next line dereferences the optional.
      ASSERT_TRUE(failed);
      EXPECT_TRUE(failed->starts_with(*c.error)) << *failed;
      // A failed check leaves no release behind, although the installed version was read.
      EXPECT_EQ(updates->antigravity_release(), std::nullopt);
      continue;
    }
    EXPECT_EQ(failed, std::nullopt);
    // A server the engine did not install is the user's to update.
    EXPECT_FALSE(s.can_apply);
    EXPECT_EQ(s.manual_command, "Update the configured Antigravity ACP server");
    // The release is stored with its archive in the Current row as well as the Available one, so
    // storing it does not depend on an update being due.
    EXPECT_EQ(updates->antigravity_release(), (AntigravityRelease{"1.2.1", good_archive}));
  }
}

}  // namespace
}  // namespace tessarin::engine::agent_updates
