// The credential fingerprint changes exactly when the agent's program, its
// credential files or its environment change.
#include <gtest/gtest.h>

#include "harness/credentials/credential_fingerprint.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(CredentialFingerprint, FollowsFilesAndEnvironment) {
  TempDir dir;
  // A private HOME together with an unset CODEX_HOME makes home/.codex/auth.json below the
  // temporary folder the credential file, so a real sign-in on the machine has no influence.
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv codex_home("CODEX_HOME", std::nullopt);
  ScopedEnv key("OPENAI_API_KEY", std::nullopt);
  ScopedEnv no_login("TESSARIN_NO_LOGIN_SHELL", "1");
  auto program = dir.script("bin/codex", "echo 'codex-cli 1.4.2'");
  executable::ExecutableCache versions(rt::system_clock(), testing::process_env());
  // Calls process_env() anew each time, so variables changed between two calls are seen. A failure
  // is recorded and gives an empty string, which the length check on the first result would also
  // catch.
  auto fingerprint = [&] {
    auto context = credential_fingerprint(doc::HarnessKind::Codex, program, {}, testing::process_env(), versions);
    EXPECT_TRUE(context) << context.error().text();
    return context ? context->fingerprint : std::string();
  };
  auto base = fingerprint();
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  // With nothing changed the value must repeat; the comparisons below mean something only because
  // of this.
  EXPECT_EQ(fingerprint(), base);

  {
    // This variable does not count for Codex, so setting it must leave the value as it was.
    ScopedEnv unrelated("ANTHROPIC_API_KEY", "x");
    EXPECT_EQ(fingerprint(), base);
  }
  std::string signed_in;
  {
    ScopedEnv api_key("OPENAI_API_KEY", "sk-1");
    signed_in = fingerprint();
    EXPECT_NE(signed_in, base);
  }
  // The key set above has gone out of scope, so the file alone accounts for the difference from
  // the base.
  dir.write("home/.codex/auth.json", "{}");
  auto with_file = fingerprint();
  EXPECT_NE(with_file, base);
  // The file was there already, so this shows that its content counts and not just its presence.
  dir.write("home/.codex/auth.json", "{\"a\":1}");
  EXPECT_NE(fingerprint(), with_file);
  // An empty file differs from a missing one.
  dir.write("home/.codex/auth.json", "");
  EXPECT_NE(fingerprint(), base);

  auto context = credential_fingerprint(doc::HarnessKind::Codex, program, {}, testing::process_env(), versions);
  ASSERT_TRUE(context);
  // The program is reported by its canonical path, with symbolic links resolved; a temporary
  // folder may itself lie behind one.
  EXPECT_EQ(context->binary_path, std::filesystem::canonical(program));
  EXPECT_EQ(context->binary_version, std::optional<std::string>("1.4.2"));
}

// An unset and an empty XDG_DATA_HOME both mean .local/share below the home folder. A relative
// value is used as it stands: "rel/data" gives "rel/data/devin/credentials.toml".
TEST(CredentialFingerprint, DevinAndOpenCodeFilesLieInTheDataHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::string data_home;
  };
  for (const auto& c : {Case{std::nullopt, "/h/.local/share"}, Case{"", "/h/.local/share"}, Case{"/x", "/x"},
                        Case{"rel/data", "rel/data"}}) {
    std::map<std::string, std::string> vars;
    // Adds the key only when the case has a value, which keeps "unset" and "set but empty" apart.
    if (c.xdg) vars["XDG_DATA_HOME"] = *c.xdg;
    const auto env = env::Environment::from(vars);
    auto devin = credential_files(doc::HarnessKind::Devin, "/h", env);
    ASSERT_TRUE(devin);
    EXPECT_EQ(*devin, std::vector<std::filesystem::path>{c.data_home + "/devin/credentials.toml"}) << c.xdg.value_or("unset");
    auto opencode = credential_files(doc::HarnessKind::Opencode, "/h", env);
    ASSERT_TRUE(opencode && !opencode->empty());
    EXPECT_EQ(opencode->front(), c.data_home + "/opencode/auth.json") << c.xdg.value_or("unset");
  }
}

// One matching prefix in the list is enough, and case matters. An empty tier gives an empty label.
TEST(CredentialFingerprint, PrefixesAndTierLabels) {
  EXPECT_TRUE(env_name_has_prefix({"CLAUDE_", "AWS_"}, "AWS_REGION"));
  EXPECT_FALSE(env_name_has_prefix({"CLAUDE_"}, "claude_x"));
  EXPECT_EQ(codex::service_tier_label("priority"), "Fast");
  EXPECT_EQ(codex::service_tier_label("ultrafast"), "Ultra Fast");
  EXPECT_EQ(codex::service_tier_label(""), "");
}

}  // namespace
}  // namespace tessarin::harness
