// Adapter packages installed with a fake npm under a temporary HOME and
// PATH: the folder layout, success, failure texts, the time limit and the
// lookup of the installed executable.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/this_coro.hpp>

#include "base/runtime/task.hpp"
#include "harness/install/adapter_install.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::adapter_install {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A fake npm that installs the package named by its last argument with a
// bin script, counting its runs in npm-runs; a rebuild (the held-back
// install scripts) only appends its arguments to npm-rebuilds.
std::string installing_npm(const TempDir& dir) {
  return "if [ \"$1\" = rebuild ]; then echo \"$@\" >> " + (dir / "npm-rebuilds").string() + "; exit 0; fi\n"
         "for a; do pkg=\"$a\"; done\n"
         "name=\"${pkg%@*}\"\n"
         "echo run >> " + (dir / "npm-runs").string() + "\n"
         "mkdir -p \"node_modules/$name/bin\"\n"
         "printf '{\"name\":\"x\",\"bin\":{\"other\":\"bin/other.js\",\"tool\":\"bin/tool.js\"}}' > \"node_modules/$name/package.json\"\n"
         "printf '#!/usr/bin/env node\\n' > \"node_modules/$name/bin/tool.js\"\n"
         "printf '#!/usr/bin/env node\\n' > \"node_modules/$name/bin/other.js\"\n"
         "echo \"$@\" > " + (dir / "npm-args").string() + "\n"
         "printf '{\"packages\":{\"node_modules/%s\":{\"integrity\":\"sha512-installed\"}}}' \"$name\" > "
         "node_modules/.package-lock.json\n";
}

// Gives each test its own HOME, adapters folder and PATH, so an install touches nothing outside
// the scratch folder.
class NpmInstall : public ::testing::Test {
protected:
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv adapters{"TESSARIN_ADAPTERS_DIR", (dir / "adapters").string()};
  // The fake npm's folder comes first so that it hides a real npm. The system folders stay because
  // the scripts need tools such as mkdir and sleep.
  ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
  ScopedEnv no_login{"TESSARIN_NO_LOGIN_SHELL", "1"};

  // Runs the coroutine to its end. The bin name "tool" selects the entry to return, and "Grok" is
  // the name that shows up in error texts.
  HarnessResult<std::filesystem::path> ensure(const AdapterPackage& package) {
    return testing::run(ensure_adapter(package, "tool", "Grok", testing::process_env(), rt::system_clock()));
  }
  // Gives 0 when npm has not run, since a missing file reads as no lines. Rebuilds go to another
  // file and are not included.
  int npm_runs() const { return static_cast<int>(lines("npm-runs").size()); }
  std::vector<std::string> lines(const char* name) const {
    std::ifstream in(dir / name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST(AdapterInstallNames, LayoutAndSpecs) {
  struct Case {
    const char* spec;
    const char* name;
    const char* version;
  };
  // The @ at the very start belongs to the name, so "@scope/tool" has no version and gets
  // "latest". A trailing @ does separate: "tool@" keeps an empty version.
  for (const auto& c : std::vector<Case>{{"@scope/tool@1.2.3", "@scope/tool", "1.2.3"},
                                         {"@scope/tool", "@scope/tool", "latest"},
                                         {"tool", "tool", "latest"},
                                         {"tool@", "tool", ""},
                                         {"@", "@", "latest"}}) {
    EXPECT_EQ(split_package_spec(c.spec), (AdapterPackage{c.name, c.version})) << c.spec;
  }
  EXPECT_EQ(package_dir_name("@scope/tool"), "scope__tool");
  EXPECT_EQ(package_dir("/a", {"@scope/tool", "1.2.3"}), "/a/scope__tool/1.2.3");
  // The process id in the name keeps the staging folders of two running processes apart.
  EXPECT_EQ(staging_dir("/a", "scope__tool", "1.2.3").string(), "/a/.tmp-scope__tool-1.2.3-" + std::to_string(::getpid()));
  EXPECT_EQ((AdapterPackage{"@scope/tool", "1.2.3"}).text(), "@scope/tool@1.2.3");
  // An empty adapters variable counts as unset, so the data folder is next. HOME is used when
  // neither is given.
  EXPECT_EQ(adapters_dir(env::Environment::from({{"TESSARIN_ADAPTERS_DIR", ""}, {"TESSARIN_DATA_DIR", "/data"}})),
            std::filesystem::path("/data/adapters"));
  EXPECT_EQ(adapters_dir(env::Environment::from({{"HOME", "/h"}})), std::filesystem::path("/h/.tessarin/adapters"));
}

// Follows one install from the npm call to the finished folder, then asks twice more to see when
// npm is run again.
TEST_F(NpmInstall, InstallsIntoPlaceAndFindsTheBinAfterwards) {
  dir.script("bin/npm", installing_npm(dir));
  AdapterPackage package{"@scope/tool", "1.2.3"};
  auto first = ensure(package);
  ASSERT_TRUE(first) << first.error().text();
  auto install = dir / "adapters/scope__tool/1.2.3";
  EXPECT_EQ(*first, install / "node_modules/@scope/tool/bin/tool.js");
  // The marker holds the version and is written for a finished install. Later calls look for it to
  // decide whether npm has to run.
  std::ifstream marker(install / ".tessarin-install-ok");
  std::string content((std::istreambuf_iterator<char>(marker)), {});
  EXPECT_EQ(content, "1.2.3");
  std::ifstream manifest(install / "package.json");
  std::string json((std::istreambuf_iterator<char>(manifest)), {});
  EXPECT_EQ(json, "{\"private\":true}\n");
  std::ifstream args(dir / "npm-args");
  std::string line;
  std::getline(args, line);
  // Install scripts are held back here with --ignore-scripts and run by a separate rebuild, which
  // leaves room for checking the package in between.
  EXPECT_EQ(line, "install --ignore-scripts --no-audit --no-fund --no-progress --loglevel=error --include=optional "
                  "--cache " + (dir / "adapters/.npm-cache").string() + " @scope/tool@1.2.3");
  // The held-back scripts ran afterwards in the same folder and cache.
  EXPECT_EQ(lines("npm-rebuilds"),
            (std::vector<std::string>{"rebuild --no-progress --loglevel=error --cache " +
                                      (dir / "adapters/.npm-cache").string()}));
  // The staging folder must not remain once the install is in its final place.
  EXPECT_FALSE(std::filesystem::exists(staging_dir(dir / "adapters", "scope__tool", "1.2.3")));
  // Finds the marker and the package, so the count stays at 1.
  ASSERT_TRUE(ensure(package));
  EXPECT_EQ(npm_runs(), 1);

  // A marker without its package is installed afresh over the old folder.
  std::filesystem::remove(install / "node_modules/@scope/tool/package.json");
  // The marker is still there but the package's manifest is gone, so the bin cannot be resolved
  // and a second npm run is needed.
  ASSERT_TRUE(ensure(package));
  EXPECT_EQ(npm_runs(), 2);
}

// The fake npm writes "sha512-installed" into its lock file, and that is what the pinned digest is
// compared with. On a mismatch the install stops before the rebuild, so no script of an unexpected
// package gets to run.
TEST_F(NpmInstall, APinnedDigestMustBeTheInstalledOnes) {
  dir.script("bin/npm", installing_npm(dir));
  const AdapterPackage package{"tool", "1.0.0"};
  auto wrong = testing::run(
      ensure_adapter(package, "tool", "Grok", testing::process_env(), rt::system_clock(), "sha512-pinned"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "adapter install failed: npm install tool@1.0.0 gave a package whose digest (sha512-installed) is not the "
            "pinned one");
  EXPECT_FALSE(installed_bin(package, "tool", testing::process_env())) << "nothing was put in place";
  EXPECT_FALSE(std::filesystem::exists(staging_dir(dir / "adapters", "tool", "1.0.0")));
  EXPECT_TRUE(lines("npm-rebuilds").empty()) << "no install script ran";

  // The same package with the matching digest goes through, which also shows that the refused
  // attempt left nothing behind that blocks a later one.
  auto right = testing::run(
      ensure_adapter(package, "tool", "Grok", testing::process_env(), rt::system_clock(), "sha512-installed"));
  ASSERT_TRUE(right) << right.error().text();
  EXPECT_EQ(installed_integrity(dir / "adapters/tool/1.0.0", "tool"), "sha512-installed");
  EXPECT_EQ(lines("npm-rebuilds").size(), 1u);
}

TEST_F(NpmInstall, ConcurrentInstallsRunNpmOnce) {
  dir.script("bin/npm", installing_npm(dir));
  AdapterPackage package{"tool", "2.0.0"};
  // The lambda captures by reference and is itself a temporary. This works because run() finishes
  // the coroutine within the same expression, while the lambda still exists.
  auto both = testing::run([&]() -> rt::Awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto a = rt::spawn(ex, ensure_adapter(package, "tool", "Grok", testing::process_env(), rt::system_clock()));
    // Started before the first task is joined, so both calls are under way together. The later one
    // has to use the result of the earlier and not start npm itself.
    auto b = rt::spawn(ex, ensure_adapter(package, "tool", "Grok", testing::process_env(), rt::system_clock()));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    // Counts 1 for each task that both finished and returned a path, so 2 means that both callers
    // got the adapter.
    co_return int(ra && *ra) + int(rb && *rb);
  }());
  EXPECT_EQ(both, 2);
  EXPECT_EQ(npm_runs(), 1);
}

// Each fake npm fails in its own way. Output is trimmed, and standard output is used when standard
// error holds nothing readable. Blank output on both gives the "silently" text. The last script
// lets the install pass without creating a package, yet the rebuild's error is reported, so the
// rebuild comes before the check for a bin entry.
TEST_F(NpmInstall, FailureTexts) {
  struct Case {
    std::string body;
    std::string text;
  };
  const std::string prefix = "adapter install failed: npm install of the Grok adapter (tool@1.0.0) failed ";
  const std::vector<Case> cases{
      {"echo 'permission trouble' >&2; exit 243",
       prefix + "(exit code 243, EACCES — permission denied, often a root-owned or unwritable npm dir): permission trouble"},
      {"echo '  out text  '; printf '\\377\\376' >&2; exit 1", prefix + "(exit code 1): out text"},
      {"echo '   '; echo '  ' >&2; exit 1",
       "adapter install failed: npm install of the Grok adapter (tool@1.0.0) failed silently (exit code 1); npm's "
       "own cache or config is likely broken — try `npm cache verify` or reinstalling node/npm"},
      {"exit 0",
       "adapter install failed: npm install tool@1.0.0 completed but the package has no runnable bin entry"},
      {"[ \"$1\" = rebuild ] && { echo 'gyp ERR! build error' >&2; exit 1; }; exit 0",
       "adapter install failed: npm rebuild of the Grok adapter (tool@1.0.0) failed (exit code 1): gyp ERR! build "
       "error"},
  };
  for (const auto& c : cases) {
    // Replaces the previous case's npm. No case leaves an installed package behind, so the next
    // one starts from the beginning with the same package name.
    dir.script("bin/npm", c.body);
    auto result = ensure({"tool", "1.0.0"});
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_FALSE(std::filesystem::exists(staging_dir(dir / "adapters", "tool", "1.0.0"))) << c.body;
  }
}

TEST_F(NpmInstall, TimeLimitKillsNpm) {
  // `exec` makes sleep the npm process itself, so ending that one process is enough. It would stop
  // by itself after 30 seconds, so a ten-minute timeout can only come from the clock passed in.
  dir.script("bin/npm", "exec sleep 30");
  testing::JumpingClock clock;
  auto result = testing::run(ensure_adapter({"tool", "1.0.0"}, "tool", "Grok", testing::process_env(), clock));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "adapter install failed: npm install of the Grok adapter (tool@1.0.0) timed out after 10 minutes — check "
            "your network and npm registry configuration");
}

TEST_F(NpmInstall, MissingNpm) {
  // Hides the fixture's PATH with a folder that holds no npm.
  ScopedEnv bare("PATH", (dir / "empty").string());
  auto result = testing::run(ensure_adapter({"tool", "1.0.0"}, "tool", "Grok", testing::process_env(), rt::system_clock()));
  // The search also covers places besides PATH, so a machine may still supply a real npm. The
  // error text cannot be checked then.
  if (result) GTEST_SKIP() << "an npm outside PATH was found on this machine";
  EXPECT_EQ(result.error().text(),
            "harness binary not found: npm (required to install the Grok ACP adapter tool@1.0.0; searched PATH, the "
            "login shell's PATH, and fnm/nvm/volta/pnpm/bun install dirs)");
}

TEST(AdapterInstallHelpers, FailureLabelAndDetail) {
  // The label takes a wait status, not an exit code. The code sits in the second byte, so exit
  // code 1 is 1 << 8 = 256.
  EXPECT_EQ(npm_failure_label(1 << 8), "exit code 1");
  EXPECT_EQ(npm_failure_label(226 << 8), "exit code 226, EROFS — read-only filesystem");
  // Longer text is cut to its last 1200 bytes with a mark in front, since the end of npm's output
  // usually tells most.
  std::string long_text = "é" + std::string(4998, 'x');  // 5000 bytes
  auto detail = npm_failure_detail(long_text, "");
  EXPECT_EQ(detail, "…" + std::string(1200, 'x'));
  std::string multibyte;
  for (int i = 0; i < 1000; ++i) multibyte += "é";  // 2000 bytes
  // The text has 2001 bytes, so its last 1200 would start at byte 801, the second half of an "é".
  // The cut has to move on to byte 802, which keeps 1199 bytes and whole characters.
  auto cut = npm_failure_detail(multibyte + "x", "");
  EXPECT_LE(cut.size(), std::string("…").size() + 1200);
  EXPECT_EQ(cut.back(), 'x');
  EXPECT_EQ(cut.substr(std::string("…").size(), 2), "é");
}

// A native program is run directly, anything else is handed to node, and a Windows batch file is
// refused.
TEST(AdapterInstallHelpers, CommandForBin) {
  TempDir dir;
  executable::ExecutableCache versions(rt::system_clock(), testing::process_env());
  // The extension is in capitals to show that it is matched without regard to case.
  auto batch = dir.write("ADAPTER.CMD", "@echo off\n");
  auto refused = command_for_bin(batch, testing::process_env(), versions);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "adapter install failed: managed adapter entry " + batch.string() +
                                        " is a Windows batch wrapper; install a package exposing a JavaScript entry "
                                        "or native .exe instead");
  // The literal is split because the E of "ELF" would otherwise be read as another digit of the
  // hex escape.
  auto elf = dir.write("native", std::string("\x7f" "ELF", 4) + "rest");
  EXPECT_EQ(command_for_bin(elf, testing::process_env(), versions).value(), (AdapterCommand{elf, {}}));

  // Builds the least that passes as a Windows program: "MZ" at the start, the header offset as a
  // little-endian number at byte 60, and "PE" at that offset, here 0x40.
  std::string pe(0x200, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[60] = 0x40;
  pe[0x40] = 'P';
  pe[0x41] = 'E';
  auto exe = dir.write("tool.exe", pe);
  EXPECT_EQ(command_for_bin(exe, testing::process_env(), versions).value(), (AdapterCommand{exe, {}}));
  pe[60] = 0;
  pe[61] = 0;
  pe[62] = 0x20;  // header offset 0x200000: beyond the limit
  auto far = dir.write("far.exe", pe);

  // Created only now, so the native files above were accepted without any node in the scratch bin
  // folder.
  dir.script("bin/node", "exit 0");
  ScopedEnv path("PATH", (dir / "bin").string());
  ScopedEnv no_login("TESSARIN_NO_LOGIN_SHELL", "1");
  auto script = dir.write("tool.js", "#!/usr/bin/env node\n");
  // The file with the far header offset is treated like the script: it is not recognised as
  // native, so node gets its path as the one argument.
  for (const auto& p : {script, far}) {
    auto command = command_for_bin(p, testing::process_env(), versions);
    ASSERT_TRUE(command) << command.error().text();
    EXPECT_EQ(command->args, std::vector<std::string>{p.string()});
    EXPECT_EQ(command->program.filename(), "node");
  }
}

}  // namespace
}  // namespace tessarin::harness::adapter_install

#include "harness/install/install_method.hpp"

namespace tessarin::harness::install {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using K = doc::HarnessKind;

// Which method each agent gets for a given set of programs on PATH.
TEST(InstallMethods, ChoiceByAvailableTools) {
  struct Case {
    std::vector<const char*> programs;
    // An empty value means that the agent must have no install method, which is different from
    // leaving the agent out of the map.
    std::map<K, std::optional<InstallMethodKind>> expected;
  };
  const auto none = std::optional<InstallMethodKind>();
  const auto script = std::optional(InstallMethodKind::Script);
  const auto npm = std::optional(InstallMethodKind::Npm);
  // Shows what the choice depends on. Codex and Pi get their script with sh and curl, while Claude
  // Code, Cursor and Grok need bash too. Grok falls back to npm when bash is missing. Antigravity
  // is managed and needs no program at all.
  const std::vector<Case> cases{
      {{"sh", "npm"},
       {{K::Codex, npm}, {K::Grok, npm}, {K::Pi, npm}, {K::Opencode, npm}, {K::ClaudeCode, none}, {K::Cursor, none},
        {K::Devin, none}, {K::Hermes, none}}},
      {{"sh", "curl"},
       {{K::Codex, script}, {K::Pi, script}, {K::Grok, none}, {K::Opencode, none}, {K::ClaudeCode, none}}},
      {{"sh", "curl", "npm"}, {{K::Grok, npm}, {K::Opencode, npm}, {K::Hermes, none}}},
      {{"sh", "curl", "bash"}, {{K::ClaudeCode, script}, {K::Cursor, script}, {K::Grok, script}}},
      {{}, {{K::Antigravity, InstallMethodKind::Managed}, {K::Mock, none}}},
  };
  ScopedEnv no_login("TESSARIN_NO_LOGIN_SHELL", "1");
  executable::ExecutableCache versions(rt::system_clock(), testing::process_env());
  for (const auto& c : cases) {
    // A new folder per case keeps the programs of earlier cases out.
    TempDir dir;
    for (const char* p : c.programs) dir.script(std::string("bin/") + p, "exit 0");
    // Holds this folder alone, without the system ones, so a curl or bash installed on the machine
    // cannot change the choice.
    ScopedEnv path("PATH", (dir / "bin").string());
    // Points away from the real home, where a version manager's folder could supply an npm.
    ScopedEnv home("HOME", (dir / "home").string());
    for (const auto& [kind, want] : c.expected) {
      auto got = install_method(kind, testing::process_env(), versions);
      EXPECT_EQ(got ? std::optional(got->kind) : std::nullopt, want)
          << proto::harness_id(kind) << " with " << c.programs.size() << " programs";
    }
  }
}

TEST(InstallMethods, Lists) {
  // The second argument replaces the address of the agent's install script, which lets the test
  // check the whole command text.
  auto pi = install_methods(K::Pi, {{K::Pi, "https://pi.example/install.sh"}});
  // An assertion that stops the test, because the lines below index both entries.
  ASSERT_EQ(pi.size(), 2u);
  EXPECT_EQ(pi[0].text, "curl -fsSL https://pi.example/install.sh | sh");
  EXPECT_TRUE(pi[1].ignore_scripts);
  EXPECT_EQ(pi[1].text, "@earendil-works/pi-coding-agent");
  auto cursor = install_methods(K::Cursor, {{K::Cursor, "https://cursor.example/install"}});
  // Cursor's script is piped into bash, Pi's into sh, which fits the programs the choice above
  // requires.
  EXPECT_EQ(cursor[0].text, "curl https://cursor.example/install -fsS | bash");
  // Goes over all agents, so that giving a new npm method the flag by accident fails here. Pi's
  // npm method is the one that must carry it.
  for (auto kind : proto::all_harness_kinds)
    for (const auto& m : install_methods(kind)) EXPECT_EQ(m.ignore_scripts, kind == K::Pi && m.kind == InstallMethodKind::Npm);
  EXPECT_TRUE(install_methods(K::Mock).empty());
}

}  // namespace
}  // namespace tessarin::harness::install
