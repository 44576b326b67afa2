// A new Codex release into a standalone installation, against a loopback
// fake of GitHub's API and download site and with the real `tar`: the
// release answers that are refused before anything is downloaded, the
// downloads refused before anything is unpacked, the package checks after
// unpacking, the lock, a release folder left by an earlier attempt, a
// cancel mid-download; and the whole apply from a check that offers the
// release to the new `current` answering its version.
#include <fstream>

#include <gtest/gtest.h>

#include "engine/agent_updates/codex_release.hpp"
#include "engine/agent_updates/update_apply.hpp"
#include "engine/agent_updates/update_check.hpp"
#include "support.hpp"
#include "support/captured_run.hpp"
#include "support/codex_release_archive.hpp"

namespace tessarin::engine::agent_updates {
namespace {

using Reply = test::FakeHttpServer::Reply;
using api::HarnessUpdatePhase;

constexpr std::string_view installed_version = "0.45.0";
constexpr std::string_view new_version = "0.46.0";
const std::string asset_name = fmt::format("codex-package-{}.tar.gz", test::codex_target);
// The release is looked up by tag, which is the version behind a fixed prefix: 0.46.0 gives a path
// ending in rust-v0.46.0. Being at namespace scope, the name can be used in the lambdas below
// without a capture.
const std::string tag_path = fmt::format("/repos/openai/codex/releases/tags/rust-v{}", new_version);

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Each test starts with 0.45.0 on disk and active, and with a good 0.46.0 archive ready to serve.
// The folder new_release is only a path at that point, so its existence later shows that something
// put a release there.
struct CodexRelease : test_support::UpdatesFixture {
  std::filesystem::path root = dir.path() / "codex";
  std::filesystem::path old_release = root / "releases" / fmt::format("{}-{}", installed_version, test::codex_target);
  std::filesystem::path new_release = root / "releases" / fmt::format("{}-{}", new_version, test::codex_target);
  test::CodexPackageArchive package;
  std::string download_path = fmt::format("/openai/codex/releases/download/rust-v{}/{}", new_version, asset_name);
  // Counts the calls of begin_install, including those it refuses, so a test can tell whether an
  // attempt got that far.
  int installs_begun = 0;

  CodexRelease() {
    test::lay_codex_release(old_release, installed_version, test::codex_manifest(installed_version));
    std::filesystem::create_directory_symlink(old_release, root / "current");
    package = pack(test::codex_manifest(new_version));
  }
  // Returns the archive's bytes and digest for a tree with the given manifest. The tree is always
  // laid for 0.46.0, so a manifest of another version disagrees with the release asked for.
  test::CodexPackageArchive pack(const std::string& manifest) {
    const auto tree = dir.path() / "package-tree";
    // Both the tree and the archive path are reused, so the old tree goes first and nothing of an
    // earlier package is packed again.
    std::filesystem::remove_all(tree);
    test::lay_codex_release(tree, new_version, manifest);
    return test::pack_codex_release(tree, dir.path() / "package.tar.gz");
  }
  // The release answer and the download it points at.
  void offer(std::string url, std::string digest, std::optional<std::uint64_t> size, Reply download) {
    // The url, digest and size are passed on as given, which lets a case spoil one of them and
    // keep the others right.
    feeds.set(tag_path, Reply(200, {}, test::codex_release_json(asset_name, url, digest, size)));
    // The download is served at download_path whatever url says. A case with a wrong url therefore
    // has a good archive within reach, and the request count of this path shows whether it was
    // fetched.
    feeds.set(download_path, std::move(download));
  }
  void offer_package() {
    offer(feeds.base() + download_path, "sha256:" + package.sha256, package.bytes.size(), Reply(200, {}, package.bytes));
  }
  std::optional<std::string> install(std::string_view version = new_version,
                                     rt::CancellationToken cancel = rt::CancellationToken(), bool refuse = false) {
    // Opened on the first call only, so further installs in one test work with the same updates
    // object, and a test that needs it earlier can open it itself.
    if (!updates) open();
    CodexReleaseInstall request{
        .updates = updates,
        .kind = HarnessKind::Codex,
        .installation = {.root = root, .target = std::string(test::codex_target)},
        .version = std::string(version),
        .cancel = cancel,
        .begin_install = [this, refuse]() -> rt::Awaitable<std::optional<std::string>> {
          // Counted before the answer, so a refusal counts too. A returned text stops the install
          // and becomes its result; nullopt lets it go on. The lambda is a coroutine, so its
          // captures live in the closure and not in the coroutine's frame; the closure has to
          // outlive the call and travels in the request.
          ++installs_begun;
          if (refuse) co_return std::string("update cancelled");
          co_return std::nullopt;
        }};
    return run(install_codex_release(std::move(request)));
  }
  // Resolves the link all the way and throws when it is missing or dangling, so a broken switch
  // fails the test instead of comparing equal to something.
  std::filesystem::path current() const { return std::filesystem::canonical(root / "current"); }
  bool downloaded() const { return feeds.count(download_path) > 0; }
  // Nothing of an attempt but a release folder stays behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    // Only the direct entries of these two folders are looked at, not what lies inside a release.
    for (const auto& folder : {root, root / "releases"})
      for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const auto name = e.path().filename().string();
        // The last prefix starts with a dot and ends with one, so it matches the temporary links
        // of a switch but not current itself.
        if (name.ends_with(".partial") || name.starts_with(".tessarin-codex-") || name.starts_with(".current."))
          found.push_back(name);
      }
    return found;
  }
};

TEST_F(CodexRelease, InstallsVerifiesAndSwitchesCurrent) {
  offer_package();
  EXPECT_EQ(install(), std::nullopt);
  EXPECT_EQ(current(), std::filesystem::canonical(new_release));
  // The program is started through current, which proves that the link leads to a file that can be
  // executed and not just to the right folder.
  auto ran = test::run_captured({(root / "current" / "bin" / "codex").string(), "--version"}, {});
  EXPECT_EQ(ran.out, "codex-cli 0.46.0\n");
  EXPECT_TRUE(std::filesystem::exists(old_release / "bin" / "codex")) << "older releases stay";
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
  EXPECT_EQ(installs_begun, 1);
  const auto s = state(HarnessKind::Codex);
  EXPECT_EQ(s.phase, HarnessUpdatePhase::Downloading) << "the apply moves on to \"installing\" itself";
  // The progress is an optional, so its presence has to be asserted before the lines below look
  // into it.
  ASSERT_TRUE(s.progress);
  EXPECT_EQ(s.progress->completed_bytes, package.bytes.size());
  EXPECT_EQ(s.progress->total_bytes, package.bytes.size());
  EXPECT_EQ(s.progress->message, "Unpacking verified update");
  // A second run of the same release is the installed one.
  EXPECT_EQ(install(), "Codex 0.46.0 is already installed; not switching back to 0.46.0");
}

// Answers that are refused before a byte is downloaded, and downloads that
// are refused before anything is unpacked; `current` stays on the old release.
TEST_F(CodexRelease, RefusesWhatIsNotTheReleaseAskedFor) {
  // An error that ends in ": " is the fixed start of a longer message; the others, apart from
  // "exited with", are compared whole. The flag downloads tells whether the archive is expected to
  // be requested at all.
  const struct {
    std::string name;
    // The fixture comes in as an argument, so that the lambdas need no capture and can change what
    // its server answers.
    std::function<void(CodexRelease&)> serve;
    std::string error;
    bool downloads;
  } cases[] = {
      {"no such release", [](CodexRelease& t) { t.feeds.set(tag_path, Reply(404, {}, "{}")); },
       "release lookup failed: ", false},
      {"not json",
       [](CodexRelease& t) { t.feeds.set(tag_path, Reply(200, {}, "<html>")); },
       "release response was invalid: ", false},
      {"no asset for the target",
       [](CodexRelease& t) {
         // The link and the digest are good; only the asset's name is for another target, so the
         // lookup by name has to fail.
         t.feeds.set(tag_path, Reply(200, {}, test::codex_release_json("codex-package-aarch64.tar.gz",
                                                                        t.feeds.base() + t.download_path,
                                                                        "sha256:" + t.package.sha256, {})));
       },
       "release does not contain " + asset_name, false},
      {"another repository",
       [](CodexRelease& t) {
         // Only the owner in the path differs; the host, the tag and the file name are those of
         // the real download.
         t.offer(t.feeds.base() + "/someone/codex/releases/download/rust-v0.46.0/" + asset_name,
                 "sha256:" + t.package.sha256, {}, Reply(200, {}, t.package.bytes));
       },
       "release asset URL was missing or untrusted", false},
      {"another host",
       [](CodexRelease& t) {
         auto url = t.feeds.base() + t.download_path;
         // Both spellings are nine characters long. The port and the path stay the same, so the
         // host's name alone decides, even where it resolves to the same machine.
         url.replace(url.find("127.0.0.1"), 9, "localhost");
         t.offer(url, "sha256:" + t.package.sha256, {}, Reply(200, {}, t.package.bytes));
       },
       "release asset URL was missing or untrusted", false},
      {"a path that climbs out",
       [](CodexRelease& t) {
         // This path begins like a good one, so comparing the prefix is not enough. The three
         // steps up remove download, releases and codex, which leaves /openai/elsewhere/ before
         // the file name.
         t.offer(t.feeds.base() + "/openai/codex/releases/download/../../../elsewhere/" + asset_name,
                 "sha256:" + t.package.sha256, {}, Reply(200, {}, t.package.bytes));
       },
       "release asset URL was missing or untrusted", false},
      {"no digest",
       [](CodexRelease& t) {
         t.offer(t.feeds.base() + t.download_path, "", {}, Reply(200, {}, t.package.bytes));
       },
       "release asset has no SHA-256 digest", false},
      {"a digest of another kind",
       [](CodexRelease& t) {
         // The hex digits are those of the archive; only the name of the algorithm in front is
         // wrong.
         t.offer(t.feeds.base() + t.download_path, "sha512:" + t.package.sha256, {}, Reply(200, {}, t.package.bytes));
       },
       "release asset has no SHA-256 digest", false},
      {"a short digest",
       [](CodexRelease& t) {
         // Dropping one character leaves 63 hex digits where SHA-256 has 64. That is noticed from
         // the text alone, before any download.
         t.offer(t.feeds.base() + t.download_path, "sha256:" + t.package.sha256.substr(1), {},
                 Reply(200, {}, t.package.bytes));
       },
       "release asset has no SHA-256 digest", false},
      {"download fails",
       [](CodexRelease& t) {
         t.offer(t.feeds.base() + t.download_path, "sha256:" + t.package.sha256, {}, Reply(500, {}, "down"));
       },
       "Codex download failed: ", true},
      {"other bytes than the digest",
       [](CodexRelease& t) {
         auto tampered = t.package.bytes;
         // Flips a single bit in the middle and keeps the length, so only the digest can reveal
         // the change.
         tampered[tampered.size() / 2] ^= 0x20;
         t.offer(t.feeds.base() + t.download_path, "sha256:" + t.package.sha256, {}, Reply(200, {}, tampered));
       },
       "Codex update archive failed SHA-256 verification", true},
      {"fewer bytes than the release says",
       [](CodexRelease& t) {
         // The digest fits the body, so the size is the only thing that disagrees. With an archive
         // of 1000 bytes the release would claim 1005 and the message would read "1000 of 1005
         // bytes".
         t.offer(t.feeds.base() + t.download_path, "sha256:" + t.package.sha256, t.package.bytes.size() + 5,
                 Reply(200, {}, t.package.bytes));
       },
       fmt::format("Codex update download was incomplete ({} of {} bytes)", package.bytes.size(),
                   package.bytes.size() + 5),
       true},
      {"a package of another release",
       [](CodexRelease& t) {
         // The digest offered is that of this other archive, so it passes verification and is
         // refused only by its manifest after unpacking. The fixture's own package keeps its bytes
         // in memory and is not affected.
         auto other = t.pack(test::codex_manifest("0.47.0"));
         t.offer(t.feeds.base() + t.download_path, "sha256:" + other.sha256, {}, Reply(200, {}, other.bytes));
       },
       "Codex update package metadata did not match the requested release", true},
      {"not an archive",
       [](CodexRelease& t) {
         const std::string junk = "plain text, not gzip";
         // The digest is taken from the junk itself, so the bytes pass verification and reach the
         // unpacking, whose failed exit is the error expected here.
         t.offer(t.feeds.base() + t.download_path, "sha256:" + bytes::sha256_hex(junk), {}, Reply(200, {}, junk));
       },
       "exited with", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the answers of the previous case; the server, the folders and the counters carry on
    // through the whole loop.
    c.serve(*this);
    const auto& expected = c.error;
    // The server's count grows from case to case, so only the difference across this one install
    // says whether it downloaded.
    const auto downloads_before = feeds.count(download_path);
    const auto got = install();
    ASSERT_TRUE(got);
    // What follows these fragments is detail from the transport, the parser or the unpacking tool,
    // so only the fixed part is looked for.
    if (expected.ends_with(": ") || expected == "exited with")
      EXPECT_NE(got->find(expected), std::string::npos) << *got;
    else
      EXPECT_EQ(*got, expected);
    EXPECT_EQ(feeds.count(download_path) > downloads_before, c.downloads);
    EXPECT_EQ(current(), std::filesystem::canonical(old_release));
    // This also holds for the cases that get as far as unpacking: a package that fails its checks
    // never appears under its release name.
    EXPECT_FALSE(std::filesystem::exists(new_release));
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    // The counter is not reset between cases, so zero here covers all the cases so far.
    EXPECT_EQ(installs_begun, 0) << "nothing unverified reaches the install";
  }
}

TEST_F(CodexRelease, AcceptsAnUpperCaseDigestAndAnAssetWithoutSize) {
  // Only the hex digits are in upper case; the prefix stays as it is. The comparison of digests
  // must therefore ignore case.
  offer(feeds.base() + download_path, "sha256:" + upper(package.sha256), std::nullopt, Reply(200, {}, package.bytes));
  EXPECT_EQ(install(), std::nullopt);
  EXPECT_EQ(current(), std::filesystem::canonical(new_release));
  // No size from the release: the length the download announced.
  const auto s = state(HarnessKind::Codex);
  ASSERT_TRUE(s.progress);
  EXPECT_EQ(s.progress->total_bytes, package.bytes.size());

  // Chunked, it announces none either.
  std::filesystem::remove_all(new_release);
  // The old release has to be current again, or the second install would be refused as already
  // installed. The link is removed first because creating one fails when the name is taken; remove
  // deletes the link and not its target.
  std::filesystem::remove(root / "current");
  std::filesystem::create_directory_symlink(old_release, root / "current");
  // The last argument makes the reply chunked, so it carries no length.
  offer(feeds.base() + download_path, "sha256:" + package.sha256, std::nullopt, Reply(200, {}, package.bytes, true));
  EXPECT_EQ(install(), std::nullopt);
  const auto chunked = state(HarnessKind::Codex);
  ASSERT_TRUE(chunked.progress);
  // The completed bytes are counted as they arrive, so they are right even when the total stays
  // unknown.
  EXPECT_EQ(chunked.progress->completed_bytes, package.bytes.size());
  EXPECT_EQ(chunked.progress->total_bytes, std::nullopt);
}

TEST_F(CodexRelease, RefusesBeforeAsking) {
  // A good release is on offer, so nothing on the server's side would stop these attempts.
  offer_package();
  // The first three versions cannot serve as a folder name. The last two are usable but not newer
  // than the active 0.45.0: one is equal, one is older.
  const struct {
    std::string version;
    std::string error;
  } cases[] = {
      {"", "Codex release version is unavailable"},
      {"..", "Codex release version is unavailable"},
      {"0.46/0", "Codex release version is unavailable"},
      {std::string(installed_version), "Codex 0.45.0 is already installed; not switching back to 0.45.0"},
      {"0.44.0", "Codex 0.45.0 is already installed; not switching back to 0.44.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(install(c.version), c.error) << c.version;
  // The list covers all the attempts together: not even the release lookup was sent.
  EXPECT_TRUE(feeds.requests().empty());
}

TEST_F(CodexRelease, OneInstallationAtATime) {
  offer_package();
  // Held until the end of the test, so the install meets a lock that is already taken.
  auto held = lock_codex_install(root);
  ASSERT_TRUE(held);
  EXPECT_EQ(install(), "another Codex installation is already in progress");
  EXPECT_FALSE(downloaded());
  EXPECT_EQ(current(), std::filesystem::canonical(old_release));
}

TEST_F(CodexRelease, AReleaseFolderLeftByAnEarlierAttemptIsCheckedAndKept) {
  offer_package();
  test::lay_codex_release(new_release, new_version, test::codex_manifest(new_version));
  // A marker the archive does not contain. It would vanish if the install replaced the folder with
  // a freshly unpacked one.
  std::ofstream(new_release / "codex-path" / "kept") << "from before";
  EXPECT_EQ(install(), std::nullopt);
  EXPECT_EQ(current(), std::filesystem::canonical(new_release));
  EXPECT_TRUE(std::filesystem::exists(new_release / "codex-path" / "kept"));
  EXPECT_TRUE(leftovers().empty());

  // One that fails the checks is not made current.
  std::filesystem::remove(root / "current");
  // Without going back to the old release, the next install would stop at the version comparison
  // and never reach the folder's checks.
  std::filesystem::create_directory_symlink(old_release, root / "current");
  // The archive on offer is still good, so the mismatch can only come from the folder on disk,
  // whose manifest now names 0.47.0.
  std::ofstream(new_release / "codex-package.json", std::ios::trunc) << test::codex_manifest("0.47.0");
  EXPECT_EQ(install(), "Codex update package metadata did not match the requested release");
  EXPECT_EQ(current(), std::filesystem::canonical(old_release));
}

TEST_F(CodexRelease, CancelledMidDownloadOrAtTheInstall) {
  rt::CancellationToken cancel;
  Reply stalled(200, {}, package.bytes, false, package.bytes.size() / 4);
  // The hook holds a copy of the token and the install gets another; the test relies on copies
  // sharing one state. It runs once a first part of the body is out, so the cancel arrives with
  // the download under way.
  stalled.before_more = [cancel] { cancel.cancel(); };
  offer(feeds.base() + download_path, "sha256:" + package.sha256, package.bytes.size(), stalled);
  EXPECT_EQ(install(new_version, cancel), "update cancelled");
  EXPECT_EQ(current(), std::filesystem::canonical(old_release));
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
  // The cancel took effect before the install step was even asked for.
  EXPECT_EQ(installs_begun, 0);

  offer_package();
  // A fresh token is needed because the first one stays cancelled. This time the download
  // completes and begin_install refuses, and its text comes back unchanged as the result.
  EXPECT_EQ(install(new_version, rt::CancellationToken(), true), "update cancelled");
  EXPECT_EQ(installs_begun, 1);
  EXPECT_EQ(current(), std::filesystem::canonical(old_release));
  // A refusal at this point leaves no release folder, although the archive had been fetched in
  // full.
  EXPECT_FALSE(std::filesystem::exists(new_release));
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

// The check finds the standalone installation, offers the newer release as
// one the engine applies, and the apply leaves `current` on it.
TEST_F(CodexRelease, CheckThenApplyThroughTheStandalonePlan) {
  offer_package();
  feeds.set("/repos/openai/codex/releases/latest", Reply(200, {}, R"({"tag_name":"rust-v0.46.0"})"));
  // The path goes through current, the form that is recognised as a standalone installation.
  agent(HarnessKind::Codex, root / "current" / "bin" / "codex");
  // The check and the apply take updates directly, so it is opened here and not by the fixture's
  // install().
  open();
  EXPECT_EQ(run(check_harness_updates(updates, HarnessKind::Codex)), std::nullopt);
  auto checked = state(HarnessKind::Codex);
  EXPECT_EQ(checked.phase, HarnessUpdatePhase::Available);
  // An update the engine can apply comes without a command for the user to run; the two fields are
  // checked as a pair.
  EXPECT_TRUE(checked.can_apply);
  EXPECT_EQ(checked.manual_command, std::nullopt);

  // The download holds after its first bytes until the state shows them.
  std::optional<api::HarnessUpdate> mid_download;
  // Both halves go out: the body is whole, the server only waits between them.
  Reply slow(200, {}, package.bytes, false, (package.bytes.size() + 1) / 2);
  // The hook keeps the reply waiting while it polls the state, then takes a snapshot whether or
  // not the wait succeeded; the snapshot is judged after the apply. Locals are captured by
  // reference, which works because run() finishes the apply while they are still in scope.
  slow.before_more = [&] {
    (void)eventually([&] {
      auto s = state(HarnessKind::Codex);
      return s.progress && s.progress->completed_bytes.value_or(0) > 0;
    });
    mid_download = state(HarnessKind::Codex);
  };
  // Replaces only the download; the release answer with its digest and size from offer_package()
  // stays in force.
  feeds.set(download_path, slow);
  auto applied = run(apply_harness_update(updates, HarnessKind::Codex));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, new_version);
  EXPECT_EQ(current(), std::filesystem::canonical(new_release));
  const auto after = state(HarnessKind::Codex);
  EXPECT_EQ(after.phase, HarnessUpdatePhase::Updated);
  EXPECT_EQ(after.installed_version, new_version);
  // An empty snapshot means that the hook never ran, so this comes before the lines that read it.
  ASSERT_TRUE(mid_download);
  EXPECT_EQ(mid_download->phase, HarnessUpdatePhase::Downloading);
  ASSERT_TRUE(mid_download->progress);
  EXPECT_LT(mid_download->progress->completed_bytes.value_or(0), package.bytes.size());
  // The total is already known halfway through, while the completed bytes are still below it.
  EXPECT_EQ(mid_download->progress->total_bytes, package.bytes.size());
  EXPECT_EQ(mid_download->progress->message, "Downloading Codex 0.46.0");

  // A Codex outside a standalone installation stays a manual update.
  const auto none = env::Environment::from({});
  // This depends on the apply above: the old release was the active one until current moved. Its
  // program is still on disk, but its path no longer belongs to the active release.
  EXPECT_TRUE(
      std::holds_alternative<plan::Manual>(plan_harness_update(HarnessKind::Codex, old_release / "bin" / "codex", none)));
  EXPECT_TRUE(std::holds_alternative<plan::CodexStandalone>(
      plan_harness_update(HarnessKind::Codex, root / "current" / "bin" / "codex", none)));
}

}  // namespace
}  // namespace tessarin::engine::agent_updates
