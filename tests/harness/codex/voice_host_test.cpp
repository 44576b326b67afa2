// Finding the voice host in a Codex package (fake trees laid out in every
// way that matters, and the pinned real package), its closed launch
// environment, and the real host's build-commit probe through that command.
#include "harness/codex/voice_host.hpp"

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "harness/process/output.hpp"
#include "support/required_program.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::harness::codex_voice {
namespace {

// Makes the parent folders first, since an output stream creates none and would fail without a
// word. The files get no execute bit, so the successful lookups below also show that the search
// accepts a host without one.
void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A package root with bin/codex, codex-package.json and the host.
std::filesystem::path fake_package(const std::filesystem::path& root, std::string_view package_json) {
  write(root / "bin" / "codex", "#!/bin/sh\n");
  // Empty text means no package file at all, not an empty one; the "no package file" case relies
  // on this.
  if (!package_json.empty()) write(root / "codex-package.json", package_json);
  write(root / "codex-resources" / "voice" / "bin" / "codex-voice-host", "#!/bin/sh\n");
  return root / "bin" / "codex";
}

// Turns either result into one string so a table can hold both. Only the file name is kept on
// success, because the folder above it differs on each run.
std::string outcome(const std::expected<std::filesystem::path, VoiceReason>& found) {
  if (found) return "host " + found->filename().string();
  return "reason " + std::to_string(static_cast<int>(found.error()));
}

TEST(VoiceHost, FoundOnlyInARecentPackageLaidOutAsExpected) {
  struct Case {
    std::string name;
    std::string package;
    std::string expected;
  };
  const std::string unsupported = "reason 1";
  const std::string unavailable = "reason 17";
  // 0.159.0 is the lowest version accepted: 0.158.9 falls short, and so does 0.159.0-alpha.1, as a
  // pre-release sorts before its release. The layout must be the integer 1, so even 1.0 is
  // refused. A package file that parses but doesn't qualify gives reason 1; one that is missing or
  // doesn't parse gives 17.
  const std::vector<Case> cases = {
      {"0.159.0", R"({"version":"0.159.0","layoutVersion":1})", "host codex-voice-host"},
      {"1.0.0", R"({"version":"1.0.0","layoutVersion":1})", "host codex-voice-host"},
      {"0.158.9", R"({"version":"0.158.9","layoutVersion":1})", unsupported},
      {"pre-release", R"({"version":"0.159.0-alpha.1","layoutVersion":1})", unsupported},
      {"layout 2", R"({"version":"0.160.0","layoutVersion":2})", unsupported},
      {"layout 1.0", R"({"version":"0.160.0","layoutVersion":1.0})", unsupported},
      {"no version", R"({"layoutVersion":1})", unsupported},
      {"a word", R"({"version":"latest","layoutVersion":1})", unsupported},
      {"not JSON", "{", unavailable},
      {"no package file", "", unavailable},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    EXPECT_EQ(outcome(find_voice_host(fake_package(dir.path() / "pkg", c.package))), c.expected) << c.name;
  }

  const std::string good = R"({"version":"0.169.1","layoutVersion":1})";
  {  // A host reached through a link is refused; a program reached through one is followed.
    test::TempDir dir;
    const auto program = fake_package(dir.path() / "pkg", good);
    const auto host = dir.path() / "pkg" / "codex-resources" / "voice" / "bin" / "codex-voice-host";
    // The link's target is an ordinary file with the same content as the host it replaces, so the
    // link alone can cause the refusal.
    write(dir.path() / "elsewhere", "#!/bin/sh\n");
    std::filesystem::remove(host);
    std::filesystem::create_symlink(dir.path() / "elsewhere", host);
    EXPECT_EQ(outcome(find_voice_host(program)), unavailable);
  }
  {
    test::TempDir dir;
    const auto program = fake_package(dir.path() / "pkg", good);
    const auto host = dir.path() / "pkg" / "codex-resources" / "voice" / "bin" / "codex-voice-host";
    std::filesystem::remove(host);
    // Something does exist at the host's path here, but it is a folder, so a check for mere
    // existence would wrongly pass.
    std::filesystem::create_directories(host);
    EXPECT_EQ(outcome(find_voice_host(program)), unavailable);
    EXPECT_EQ(outcome(find_voice_host(dir.path() / "missing" / "codex")), unavailable);
  }
  {
    test::TempDir dir;
    const auto program = fake_package(dir.path() / "pkg", good);
    // Mirrors the link npm puts in node_modules/.bin. The package root has to come from the link's
    // target: counted from the link itself it would be node_modules, which holds no
    // codex-package.json.
    std::filesystem::create_directories(dir.path() / "node_modules" / ".bin");
    std::filesystem::create_symlink(program, dir.path() / "node_modules" / ".bin" / "codex");
    EXPECT_EQ(outcome(find_voice_host(dir.path() / "node_modules" / ".bin" / "codex")), "host codex-voice-host");
  }
}

TEST(VoiceHost, ItsEnvironmentIsClosed) {
  // Mixes names that must pass with names that must not. The lower-case "home" and mixed-case
  // "Https_Proxy" show that a name passes in the spelling it came with, and that no upper-case
  // HOME is added beside it.
  const auto engine = env::Environment::from(
      {{"home", "/h"}, {"PATH", "/usr/bin"}, {"Https_Proxy", "http://p"}, {"OPENAI_API_KEY", "sk-x"},
       {"XDG_RUNTIME_DIR", "/run/user/1"}});
  const std::filesystem::path host = "/pkg/codex-resources/voice/bin/codex-voice-host";
  // The last argument answers whether a path exists, so the ALSA folder choice doesn't depend on
  // the machine running the test.
  auto none = voice_host_command(host, engine, [](const std::filesystem::path&) { return false; });
  EXPECT_EQ(none.effective_env("PATH"), std::nullopt);
  EXPECT_EQ(none.effective_env("HOME"), std::nullopt);
  EXPECT_EQ(none.effective_env("OPENAI_API_KEY"), std::nullopt);
  EXPECT_EQ(none.effective_env("home"), "/h");
  EXPECT_EQ(none.effective_env("Https_Proxy"), "http://p");
  EXPECT_EQ(none.effective_env("XDG_RUNTIME_DIR"), "/run/user/1");
  // The GStreamer settings come from the command itself; the engine environment above has none of
  // them.
  EXPECT_EQ(none.effective_env("GST_PLUGIN_SYSTEM_PATH_1_0"), "");
  EXPECT_EQ(none.effective_env("GST_REGISTRY"), "/dev/null");
  EXPECT_EQ(none.effective_env("GST_REGISTRY_FORK"), "no");
  EXPECT_FALSE(none.sets_env("ALSA_PLUGIN_DIR"));
  EXPECT_EQ(none.cwd, host.parent_path());
  EXPECT_EQ(none.stderr_mode, process::Stdio::null);
  EXPECT_TRUE(none.kill_on_drop);

  // Both folders are reported as present, so this pins the order of preference: lib64 wins over
  // lib.
  auto alsa = voice_host_command(host, engine, [](const std::filesystem::path& p) {
    return p == "/usr/lib64/alsa-lib" || p == "/usr/lib/alsa-lib";
  });
  EXPECT_EQ(alsa.effective_env("ALSA_PLUGIN_DIR"), "/usr/lib64/alsa-lib");
}

#ifdef TESSARIN_CODEX_AGENT_DIR
TEST(VoiceHost, ThePinnedPackagesHostAnswersItsBuildCommit) {
  const std::filesystem::path program = std::filesystem::path(TESSARIN_CODEX_AGENT_DIR) / "node_modules" / "@openai" / "codex-linux-x64" /
                              "vendor" / "x86_64-unknown-linux-musl" / "bin" / "codex";
  NEED_INSTALLED(test::missing_file(program, "the pinned Codex CLI"));
  auto host = find_voice_host(program);
  ASSERT_TRUE(host) << static_cast<int>(host.error());
  EXPECT_TRUE(host->string().ends_with("codex-resources/voice/bin/codex-voice-host"));
  auto command = voice_host_command(*host, env::Environment::from_process());
  command.arg("--build-commit");
  // Both streams must be set before the spawn. The command discards stderr unless told otherwise,
  // as the previous test checks.
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  auto child = process::spawn(command);
  ASSERT_TRUE(child) << child.error().message();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1}};
  auto run = rt::block_on(runtime, process::collect_run(std::move(*child)));
  ASSERT_TRUE(run) << run.error().message();
  // The exit status has meaning only after a normal exit, so that is tested first; a host killed
  // by a signal fails here.
  EXPECT_TRUE(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0);
  // The whole output has to match: 40 lower-case hex digits and at most one newline, with no other
  // text around them.
  EXPECT_TRUE(std::regex_match(run->out, std::regex("[0-9a-f]{40}\n?"))) << run->out;
}
#endif

}  // namespace
}  // namespace tessarin::harness::codex_voice
