// The shim install and the credential fingerprint: a pre-seeded install is
// used as it is, the shim file is content-addressed and never rewritten,
// the overrides win, and the fingerprint follows the sign-in file, the key's
// expiry, the CURSOR_ variables and the shim's identity.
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
