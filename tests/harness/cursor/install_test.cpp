// The shim install and the credential fingerprint: a pre-seeded install is
// used as it is, the shim file is content-addressed and never rewritten,
// the overrides win, an install must carry the pinned digest, the shim runs
// on a node the SDK declares it needs, and the fingerprint follows the
// sign-in file, the key's expiry, the CURSOR_ variables and the shim's
// identity.
#include <sys/stat.h>

#include "base/bytes/sha256.hpp"
#include "harness/cursor/credentials.hpp"
#include "harness/cursor/cursor_test_support.hpp"
#include "harness/cursor/shim_install.hpp"

namespace tessarin::harness::cursor {
namespace {

using testing::CursorFixture;

class CursorInstall : public CursorFixture {};

TEST_F(CursorInstall, PreSeededFolderOverridesAndTheContentAddressedShim) {
  const auto package = seed_sdk();
  const auto expected = package / ("tessarin-cursor-shim-" + bytes::sha256_hex(shim_text()) + ".mjs");
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto installing = install_shim(std::nullopt, environment(), rt::system_clock());
    auto shim = co_await std::move(installing);
    EXPECT_TRUE(shim) << (shim ? "" : shim.error().text());
    if (!shim) co_return;
    EXPECT_EQ(std::filesystem::path(shim->program).filename(), "node");
    EXPECT_EQ(shim->args, (std::vector<std::string>{expected.string()}));
    // An override is answered without installing anything.
    auto overriding = install_shim(std::filesystem::path("/opt/my-shim"), environment(), rt::system_clock());
    auto mine = co_await std::move(overriding);
    EXPECT_EQ(mine->program, "/opt/my-shim");
    EXPECT_TRUE(mine->args.empty());
    auto naming =
        install_shim(std::nullopt, environment({{"CURSOR_SDK_SHIM_EXECUTABLE", "/opt/env-shim"}}), rt::system_clock());
    auto named = co_await std::move(naming);
    EXPECT_EQ(named->program, "/opt/env-shim");
  }());
  ASSERT_TRUE(std::filesystem::exists(expected));
  EXPECT_EQ(tessarin::test::read_file(expected), std::string(shim_text()));

  // An identical file is kept as it is; another text gets a file of its own.
  struct stat before {};
  ::stat(expected.c_str(), &before);
  auto again = materialize_script(package, shim_file_name, shim_text());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, expected);
  struct stat after {};
  ::stat(expected.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  auto other = materialize_script(package, shim_file_name, "// another shim\n");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, expected);
  EXPECT_TRUE(std::filesystem::exists(expected));
  for (const auto& entry : std::filesystem::directory_iterator(package))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".shim-")) << "no temporary file is left";

  // Without the marker the install is not there.
  std::filesystem::remove(package / ".tessarin-install-ok");
  EXPECT_FALSE(shim_installed(sdk_pin, shim_file_name, shim_text(), environment()).has_value());
  EXPECT_EQ(sdk_package_dir(environment()), adapters / "@cursor__sdk/1.0.32");
}

// A fake npm in bin/ that installs an SDK whose lockfile records `digest`.
void fake_npm(const harness::testing::TempDir& dir, const std::string& digest) {
  dir.script("bin/npm", "mkdir -p node_modules/@cursor/sdk\n"
                        "printf '{\"name\":\"@cursor/sdk\",\"type\":\"module\"}' > node_modules/@cursor/sdk/package.json\n"
                        "printf '{\"packages\":{\"node_modules/@cursor/sdk\":{\"integrity\":\"" + digest +
                        "\"}}}' > package-lock.json");
  dir.script("bin/node", "echo v22.13.0");
}

TEST_F(CursorInstall, TheInstalledSdkMustCarryThePinnedDigest) {
  const auto env = environment({{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}, {"TESSARIN_NO_LOGIN_SHELL", "1"}});
  fake_npm(dir, "sha512-other");
  auto wrong = harness::testing::run(install_shim(std::nullopt, env, rt::system_clock()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "adapter install failed: npm install @cursor/sdk@1.0.32 gave a package whose digest "
                                  "(sha512-other) is not the pinned one");
  EXPECT_FALSE(std::filesystem::exists(adapters / "@cursor__sdk/1.0.32")) << "nothing was put in place";
  EXPECT_FALSE(shim_installed(sdk_pin, shim_file_name, shim_text(), env));

  fake_npm(dir, std::string(sdk_integrity));
  auto right = harness::testing::run(install_shim(std::nullopt, env, rt::system_clock()));
  ASSERT_TRUE(right) << right.error().text();
  EXPECT_EQ(right->program, dir / "bin/node");
  EXPECT_TRUE(shim_installed(sdk_pin, shim_file_name, shim_text(), env));
}

TEST_F(CursorInstall, TheShimRunsOnANodeTheSdkDeclaresItNeeds) {
  const auto package = seed_sdk();
  // npm's own folder holds node 20; other folders may hold newer ones.
  dir.script("old/npm", "true");
  dir.script("old/node", "echo v20.20.2");
  dir.script("new/node", "echo v22.13.0");
  dir.script("newer/node", "echo v24.1.0");
  struct Case {
    std::string engines;
    std::vector<std::string> path;  // folders of the test folder, in order
    std::optional<std::string> floor;
    std::string runs;  // the node chosen; empty: refused
  };
  const std::string pinned = R"(,"engines":{"node":">=22.13"})";
  const Case cases[] = {
      {pinned, {"old", "new"}, "22.13", "new/node"},
      {pinned, {"old", "newer", "new"}, "22.13", "newer/node"},
      {R"(,"engines":{"node":">= 20"})", {"old", "new"}, "20", "old/node"},
      {pinned, {"old"}, "22.13", ""},
      {"", {"old"}, std::nullopt, "old/node"},
      {R"(,"engines":{"node":"^22 || >=24"})", {"old"}, std::nullopt, "old/node"},  // no plain floor: unchecked
  };
  for (const auto& c : cases) {
    std::string path;
    for (const auto& folder : c.path) path += (path.empty() ? "" : ":") + (dir / folder).string();
    SCOPED_TRACE(c.engines + " on " + path);
    dir.write("adapters/@cursor__sdk/1.0.32/node_modules/@cursor/sdk/package.json",
              R"({"name":"@cursor/sdk","type":"module","exports":"./index.mjs")" + c.engines + "}");
    EXPECT_EQ(sdk_node_floor(package), c.floor);
    const auto env = environment({{"PATH", path}, {"TESSARIN_NO_LOGIN_SHELL", "1"}});
    auto shim = harness::testing::run(install_shim(std::nullopt, env, rt::system_clock()));
    if (c.runs.empty()) {
      ASSERT_FALSE(shim);
      EXPECT_EQ(shim.error().text(),
                "harness binary not found: node 22.13 or later (required to run the Cursor SDK @cursor/sdk@1.0.32; " +
                    (dir / "old/node").string() +
                    " is node 20.20.2; searched PATH, the login shell's PATH, and fnm/nvm/volta/pnpm/bun install dirs)");
    } else {
      ASSERT_TRUE(shim) << shim.error().text();
      EXPECT_EQ(shim->program, dir / c.runs);
    }
  }
}

TEST_F(CursorInstall, FingerprintFollowsTheSignInExpiryVariablesAndShim) {
  rt::SimClock clock({}, 1'800'000'000'000);
  const auto fingerprint = [&](std::map<std::string, std::string> extra = {},
                               std::optional<std::filesystem::path> override_path = std::nullopt) {
    auto f = credential_fingerprint(override_path, environment(std::move(extra)), clock);
    EXPECT_TRUE(f) << (f ? "" : f.error().text());
    return f ? *f : ModelContext{};
  };
  const auto signed_out = fingerprint();
  EXPECT_EQ(signed_out.fingerprint.size(), 64U);
  EXPECT_EQ(signed_out.binary_path, "@cursor/sdk@1.0.32");
  EXPECT_EQ(signed_out.binary_version, "1.0.32");

  dir.write("home/.cursor/sdk/auth.json", R"({"apiKeyExpiresAtMs":1800000001000})");
  const auto signed_in = fingerprint();
  EXPECT_NE(signed_in.fingerprint, signed_out.fingerprint);
  // The key expires: nothing on disk changes, the fingerprint does.
  clock.set_wall_ms(1'800'000'001'000);
  const auto expired = fingerprint();
  EXPECT_NE(expired.fingerprint, signed_in.fingerprint);
  EXPECT_EQ(fingerprint().fingerprint, expired.fingerprint) << "stable while nothing changes";

  EXPECT_NE(fingerprint({{"CURSOR_API_KEY", "k"}}).fingerprint, expired.fingerprint);
  EXPECT_EQ(fingerprint({{"OTHER_KEY", "k"}}).fingerprint, expired.fingerprint);
  // An empty override variable still names the shim: the empty text, with
  // the override's label.
  const auto empty_override = fingerprint({{"CURSOR_SDK_SHIM_EXECUTABLE", ""}});
  EXPECT_EQ(empty_override.binary_path, "");
  EXPECT_EQ(empty_override.binary_version, "custom override (unverified)");
  const auto script = dir.script("bin/shim", "true");
  EXPECT_EQ(fingerprint({}, script).binary_path, std::filesystem::canonical(script));

  // An unreadable sign-in file is an error, not an empty one.
  std::filesystem::remove(dir / "home/.cursor/sdk/auth.json");
  std::filesystem::create_directories(dir / "home/.cursor/sdk/auth.json");
  EXPECT_FALSE(credential_fingerprint(std::nullopt, environment(), clock));
}

}  // namespace
}  // namespace tessarin::harness::cursor
