/*
 * Checks how the engine's settings are derived from environment variables. Each case builds its
 * own Environment from a literal map, so the variables of the process running the tests play no
 * part. The port and data folder readers are tried alone first, then read_engine_settings, which
 * puts them together with the harness, edge and client values.
 */
#include "engine/lifetime/settings.hpp"

#include <gtest/gtest.h>

namespace tessarin::engine {
namespace {

// A refused text gives the same port as an absent variable, 28654, and no error. Zero and 65535
// are both accepted, while 65536 falls back instead of wrapping to 0.
TEST(Settings, IpcPortAcceptsOnlyAPlusAndDigitsInRange) {
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {
      {"8080", 8080},  {"+8080", 8080}, {"008080", 8080}, {"0", 0},       {"65535", 65535},
      {" 8080", 28654}, {"8080 ", 28654}, {"-1", 28654},  {"65536", 28654}, {"abc", 28654},
      {"", 28654},     {"+", 28654},    {"++1", 28654},   {"99999999999999999999", 28654}};
  for (const auto& [text, port] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ipc_port_from(Environment::from({{"TESSARIN_IPC_PORT", text}})), port);
  }
  EXPECT_EQ(ipc_port_from(Environment::from({})), 28654);
}

// An empty TESSARIN_DATA_DIR counts as unset, so HOME decides.
TEST(Settings, DataFolderComesFromTheVariableThenHomeElseFails) {
  EXPECT_EQ(*data_dir_from(Environment::from({{"TESSARIN_DATA_DIR", "/d"}, {"HOME", "/h"}})), "/d");
  EXPECT_EQ(*data_dir_from(Environment::from({{"TESSARIN_DATA_DIR", ""}, {"HOME", "/h"}})), "/h/.tessarin");
  EXPECT_EQ(*data_dir_from(Environment::from({{"HOME", "/h"}})), "/h/.tessarin");
  auto none = data_dir_from(Environment::from({{"TESSARIN_DATA_DIR", ""}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "HOME not set");
  // Without a data folder the whole read fails.
  EXPECT_FALSE(read_engine_settings(Environment::from({})));
}

// Trimming comes before a case-sensitive match, and an unknown name selects ClaudeCode.
TEST(Settings, HarnessIsMatchedExactlyAfterTrimming) {
  const std::vector<std::pair<std::string, HarnessKind>> cases = {
      {" codex ", HarnessKind::Codex}, {"Codex", HarnessKind::ClaudeCode}, {"opencode", HarnessKind::ClaudeCode},
      {"claude-code", HarnessKind::ClaudeCode}, {"mock", HarnessKind::Mock}, {"antigravity", HarnessKind::Antigravity}};
  for (const auto& [text, kind] : cases) {
    SCOPED_TRACE(text);
    auto s = read_engine_settings(Environment::from({{"HOME", "/h"}, {"TESSARIN_HARNESS", text}}));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->harness, kind);
  }
}

TEST(Settings, EdgeUrlAndClientIdentifierFollowTheirDefaults) {
  auto base = [](std::map<std::string, std::string> vars) {
    // HOME keeps the read from failing, which the dereference below relies on.
    vars["HOME"] = "/h";
    return *read_engine_settings(Environment::from(std::move(vars)));
  };
  // Blank text counts as missing, but other text keeps its surrounding spaces.
  EXPECT_EQ(base({{"TESSARIN_EDGE_URL", "   "}}).edge_url, default_edge_url);
  EXPECT_EQ(base({{"TESSARIN_EDGE_URL", " http://x "}}).edge_url, " http://x ");
  // An edge token, even empty, means no built-in client identifier.
  EXPECT_EQ(base({{"TESSARIN_EDGE_TOKEN", ""}}).workos_client_id, std::nullopt);
  EXPECT_EQ(base({{"TESSARIN_EDGE_TOKEN", ""}}).edge_token, "");
  EXPECT_EQ(base({}).workos_client_id, default_workos_client_id);
  EXPECT_EQ(base({{"TESSARIN_WORKOS_CLIENT_ID", "  "}}).workos_client_id, std::nullopt);
  EXPECT_EQ(base({{"TESSARIN_WORKOS_CLIENT_ID", " c1 "}}).workos_client_id, " c1 ");
  // Not UTF-8 counts as missing.
  EXPECT_EQ(base({{"TESSARIN_ORG_ID", "\xff"}}).org_id, std::nullopt);
  EXPECT_EQ(base({{"TESSARIN_IPC_PORT", "+9"}}).ipc_port, 9);
}

}  // namespace
}  // namespace tessarin::engine
