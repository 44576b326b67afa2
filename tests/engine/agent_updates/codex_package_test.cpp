// The Codex standalone installation on real folders: the manifest's forms,
// safe names, recognising the active release from the program's path, the
// install lock, the checks of a release folder and the switch of `current`.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/agent_updates/codex_package.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_updates {
namespace {

// The text in extra goes in unescaped just before the closing brace, so it must bring its own
// leading comma: `,"extra":true` gives one more key. The parameters after version change one field
// at a time and leave the rest valid.
std::string manifest_text(std::string_view version = "0.46.0", std::string_view extra = "",
                          std::string_view entrypoint = "bin/codex", int layout = 1) {
  return fmt::format(R"({{"layoutVersion":{},"version":"{}","target":"x86_64-unknown-linux-musl","variant":"codex",)"
                     R"("entrypoint":"{}","resourcesDir":"codex-resources","pathDir":"codex-path"{}}})",
                     layout, version, entrypoint, extra);
}

struct CodexPackage : ::testing::Test {
  // Must stay above root, because members are initialised in order of declaration and root is
  // built from dir.path().
  test::TempDir dir;
  std::filesystem::path root = dir.path() / "codex";
  static constexpr std::string_view target = "x86_64-unknown-linux-musl";

  // A complete release folder with the given manifest text.
  std::filesystem::path release(std::string_view version, const std::string& manifest) {
    // The folder is named version, dash, target, for example 0.46.0-x86_64-unknown-linux-musl. A
    // second call for the same version rewrites the program and the manifest but keeps whatever
    // else is in the folder.
    auto folder = root / "releases" / (std::string(version) + "-" + std::string(target));
    std::filesystem::create_directories(folder / "bin");
    std::filesystem::create_directories(folder / "codex-resources");
    std::filesystem::create_directories(folder / "codex-path");
    // The stream is a temporary that closes at the semicolon, so the text is on disk before the
    // next step reads it.
    std::ofstream(folder / "bin" / "codex") << "#!/bin/sh\necho codex-cli " << version << "\n";
    std::ofstream(folder / "codex-package.json", std::ios::trunc) << manifest;
    return folder;
  }
  std::filesystem::path release(std::string_view version) { return release(version, manifest_text(version)); }
};

TEST(CodexPackageNames, SafeReleaseComponents) {
  for (std::string_view ok : {"0.46.0", "x86_64-unknown-linux-musl", "1.0.0+build_7", "a"})
    EXPECT_TRUE(is_safe_release_component(ok)) << ok;
  // Dots are fine inside a name, as in 0.46.0, but "." and ".." as whole names would lead to the
  // folder itself or its parent. The last entry is a letter followed by the two bytes of one
  // non-ASCII UTF-8 character.
  for (std::string_view bad : {"", ".", "..", "0.46/0", "0.46 0", "v\xc3\xa9"})
    EXPECT_FALSE(is_safe_release_component(bad)) << bad;
  // The longest accepted name is 128 characters; both sides of the limit are checked.
  EXPECT_TRUE(is_safe_release_component(std::string(128, 'a')));
  EXPECT_FALSE(is_safe_release_component(std::string(129, 'a')));
}

TEST_F(CodexPackage, ManifestForms) {
  const auto folder = release("0.46.0");
  // An unknown key is accepted, and so is a plain array with the seven values in field order.
  // Missing fields, a repeated key, text after the closing brace and a negative layout are
  // refused.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {manifest_text("0.46.0", R"(,"extra":true)"), true},
      {R"([1,"0.46.0","x86_64-unknown-linux-musl","codex","bin/codex","codex-resources","codex-path"])", true},
      {R"({"layoutVersion":1,"version":"0.46.0"})", false},
      {manifest_text("0.46.0", R"(,"version":"0.47.0")"), false},
      {manifest_text("0.46.0") + " x", false},
      {manifest_text("0.46.0", "", "bin/codex", -1), false},
  };
  for (const auto& c : cases) {
    // Truncating matters because the cases share one file: the end of a longer earlier text would
    // otherwise follow a shorter one.
    std::ofstream(folder / "codex-package.json", std::ios::trunc) << c.text;
    auto got = read_codex_package_manifest(folder);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got) EXPECT_EQ(got->version, "0.46.0");
    else EXPECT_TRUE(got.error().starts_with("Codex package manifest was invalid: ")) << got.error();
  }
  // A manifest that cannot be read has a different prefix from one that cannot be parsed, so the
  // two failures can be told apart.
  auto missing = read_codex_package_manifest(dir.path() / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("could not read Codex package manifest: ")) << missing.error();
}

TEST_F(CodexPackage, VerifyTheRequestedRelease) {
  // The answer is nullopt when the folder passes and the reason for refusal otherwise.
  EXPECT_EQ(verify_codex_package(release("0.46.0"), "0.46.0", target), std::nullopt);
  const std::string mismatch = "Codex update package metadata did not match the requested release";
  EXPECT_EQ(verify_codex_package(release("0.46.0"), "0.47.0", target), mismatch);
  EXPECT_EQ(verify_codex_package(release("0.46.0"), "0.46.0", "aarch64-apple-darwin"), mismatch);
  EXPECT_EQ(verify_codex_package(release("2.0.0", manifest_text("2.0.0", "", "bin/codex", 2)), "2.0.0", target), mismatch);
  // The version, target and layout all agree here, so the entrypoint's spelling alone causes the
  // mismatch.
  EXPECT_EQ(verify_codex_package(release("3.0.0", manifest_text("3.0.0", "", "bin/../codex")), "3.0.0", target), mismatch);

  auto outside = release("0.5.0");
  std::ofstream(dir.path() / "elsewhere") << "#!/bin/sh\n";
  std::filesystem::remove(outside / "bin" / "codex");
  // The link's target exists, so the refusal comes from where the link leads and not from a
  // missing program.
  std::filesystem::create_symlink(dir.path() / "elsewhere", outside / "bin" / "codex");
  EXPECT_EQ(verify_codex_package(outside, "0.5.0", target),
            "Codex update package entrypoint escaped the release directory");

  auto no_program = release("0.6.0");
  std::filesystem::remove(no_program / "bin" / "codex");
  EXPECT_TRUE(verify_codex_package(no_program, "0.6.0", target)
                  .value_or("")
                  .starts_with("Codex update package has no executable: "));

  auto resources_file = release("0.7.0");
  // This remove deletes a directory only when it is empty, which holds because release() puts
  // nothing into codex-resources.
  std::filesystem::remove(resources_file / "codex-resources");
  std::ofstream(resources_file / "codex-resources") << "x";
  EXPECT_EQ(verify_codex_package(resources_file, "0.7.0", target),
            "Codex update package contains an unsafe resource path");

  auto path_outside = release("0.8.0");
  std::filesystem::remove(path_outside / "codex-path");
  // The link leads to a real directory, so it has the right kind and fails only for lying outside
  // the release.
  std::filesystem::create_symlink(dir.path(), path_outside / "codex-path");
  EXPECT_EQ(verify_codex_package(path_outside, "0.8.0", target),
            "Codex update package contains an unsafe resource path");

  auto incomplete = release("0.9.0");
  // An absent folder is reported as incomplete, unlike one of the wrong kind or in the wrong
  // place.
  std::filesystem::remove(incomplete / "codex-path");
  EXPECT_TRUE(verify_codex_package(incomplete, "0.9.0", target)
                  .value_or("")
                  .starts_with("Codex update package is incomplete: "));
}

TEST_F(CodexPackage, ActivateSwitchesCurrentAndRecognitionFollowsIt) {
  const auto old_release = release("0.40.0");
  const auto new_release = release("0.46.0");
  EXPECT_EQ(activate_codex_release(root, old_release, "11111111-1111-4111-8111-111111111111"), std::nullopt);
  // Reading the link gives its stored text without following it, which shows that current holds
  // the canonical path of the release.
  EXPECT_EQ(std::filesystem::read_symlink(root / "current"), std::filesystem::canonical(old_release));
  // The root is made canonical because the temporary folder may itself be reached through a link,
  // and the comparison is on the exact path.
  const StandaloneCodex standalone{.root = std::filesystem::canonical(root), .target = std::string(target)};
  EXPECT_EQ(detect_standalone_codex(root / "current" / "bin" / "codex"), standalone);
  EXPECT_EQ(detect_standalone_codex(new_release / "bin" / "codex"), std::nullopt) << "not the active release";

  EXPECT_EQ(activate_codex_release(root, new_release, "22222222-2222-4222-8222-222222222222"), std::nullopt);
  EXPECT_EQ(detect_standalone_codex(new_release / "bin" / "codex"), standalone);
  EXPECT_EQ(detect_standalone_codex(old_release / "bin" / "codex"), std::nullopt);
  // The status of the link itself is asked for, since a plain exists() follows links and would
  // overlook a leftover whose target is gone. The id passed to the activation is the end of this
  // name.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / ".current.tessarin-22222222-2222-4222-8222-222222222222")));

  // A release outside releases/ is refused and current stays.
  auto stray = dir.path() / "stray";
  // The folder is created first, so that the refusal is about its place and not its absence.
  std::filesystem::create_directories(stray);
  EXPECT_EQ(activate_codex_release(root, stray, "33333333-3333-4333-8333-333333333333"),
            "Codex release destination escaped the installation");
  EXPECT_EQ(std::filesystem::read_symlink(root / "current"), std::filesystem::canonical(new_release));
  EXPECT_TRUE(activate_codex_release(dir.path() / "none", new_release, "4")
                  .value_or("")
                  .starts_with("could not inspect Codex installation: "));

  // A manifest the engine would not accept is no standalone installation.
  std::ofstream(new_release / "codex-package.json", std::ios::trunc) << manifest_text("0.46.0", "", "bin/codex", 2);
  // The link current still points at this release, so only the layout number 2 in its manifest
  // changes the answer.
  EXPECT_EQ(detect_standalone_codex(new_release / "bin" / "codex"), std::nullopt);
}

TEST_F(CodexPackage, OneInstallAtATime) {
  // The lock needs an existing root: the last check here shows that a missing folder is an error
  // and is not created.
  std::filesystem::create_directories(root);
  auto first = lock_codex_install(root);
  ASSERT_TRUE(first) << first.error();
  // The first lock is held by this same process, so the lock also excludes a second holder within
  // one process.
  auto second = lock_codex_install(root);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another Codex installation is already in progress");
  { auto done = std::move(*first); }
  // The lock was moved into a local of the inner block and released when that block ended,
  // although first itself is still in scope.
  EXPECT_TRUE(lock_codex_install(root)) << "free again once released";
  auto nowhere = lock_codex_install(dir.path() / "missing");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().starts_with("could not open Codex install lock: ")) << nowhere.error();
}

}  // namespace
}  // namespace tessarin::engine::agent_updates
