// Staging a release from a loopback feed with the real `tar` and a real
// child for the version check: a verified archive lands in R/{version};
// every refusal leaves no release folder, no staging folder and a program
// that never ran. Activation swaps `current` in one rename.
#include "engine/updater/staging.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/bytes/sha256.hpp"
#include "base/runtime/task.hpp"
#include "engine/updater/activation.hpp"
#include "support/fake_http_server.hpp"
#include "support/release_archive.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::updater {
namespace {

using test::FakeHttpServer;
using Reply = FakeHttpServer::Reply;

// Gives a test its own directory, loopback feed and two-worker runtime. A test publishes an
// archive with serve(), describes it with release() and hands that to stage(), which blocks the
// test thread until staging ends. The evidence is then read back from disk and from the server's
// request log: the folder at R/0.5.0, leftovers() for staging folders, and `marker`, which a
// release program writes when it is run.
struct StagingTest : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  test::TempDir dir;
  // Built from `dir`, so `dir` has to be declared above it: members are initialised in declaration
  // order. This is just a path; the folder does not exist until staging or a test creates it.
  std::filesystem::path root = dir / "app";
  std::filesystem::path marker = dir / "marker";
  FakeHttpServer server;
  std::string archive = "tessarin-0.5.0-linux-x86_64.tar.gz";

  // The feed's environment holds PATH and nothing else, so variables set on the test machine
  // cannot change a result. The fixed pid makes the staging folder's name predictable:
  // `.stage-0.5.0-4242`.
  StageConfig config() {
    return StageConfig{.root = root,
                       .feed = FeedConfig{.default_base = server.base(),
                                          .env = env::Environment::from({{"PATH", "/usr/bin:/bin"}}),
                                          .executor = runtime.executor(),
                                          .clock = rt::system_clock()},
                       .pid = 4242};
  }
  // Packs `program` into an archive and publishes it under the name release() lists. The returned
  // sha256 belongs to the bytes being served, so release(a.sha256) describes an archive that
  // verifies. Calling it again replaces the reply at the same path.
  test::ReleaseArchive serve(const std::string& program, bool top_folder = true,
                             std::string_view program_file = "tessarin") {
    auto a = test::make_release_archive(dir.path(), "0.5.0", program, top_folder, 0, program_file);
    server.set("/releases/" + archive, Reply{200, {}, a.bytes});
    return a;
  }
  // nullopt yields an entry for the archive that has no digest. That is a different input from a
  // ReleaseInfo with empty `files`, which has no entry at all; both are tested.
  ReleaseInfo release(std::optional<std::string> sha) {
    ReleaseInfo r{.version = "0.5.0", .files = {}};
    r.files[archive] = api::ReleaseFile{std::move(sha)};
    return r;
  }
  // `c` and `r` stay alive in this frame until block_on returns, so the coroutine can use them for
  // its whole run.
  Result<std::filesystem::path> stage(const ReleaseInfo& r, StageConfig c) {
    return rt::block_on(runtime, stage_release(c, r));
  }
  Result<std::filesystem::path> stage(const ReleaseInfo& r) { return stage(r, config()); }
  std::string good_program() { return test::release_program("tessarin 0.5.0", marker); }
  // Matches a staging folder of whatever version or pid, directly under the root. A missing root
  // counts as clean and has to be checked first, because directory_iterator throws on a folder
  // that does not exist.
  bool leftovers() const {
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return false;
    for (const auto& e : std::filesystem::directory_iterator(root))
      if (e.path().filename().string().starts_with(".stage-")) return true;
    return false;
  }
};

TEST_F(StagingTest, AVerifiedArchiveIsStagedWithItsProgram) {
  auto a = serve(good_program());
  // The manifest's digest may be in upper case with blanks around it: a digest ab12 would be
  // listed here as "  AB12\n" and must still match.
  std::string upper = a.sha256;
  // toupper is undefined for negative values, hence the cast to unsigned char before the call.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto staged = stage(release("  " + upper + "\n"));
  ASSERT_TRUE(staged) << staged.error().chain_text();
  EXPECT_EQ(*staged, root / "0.5.0");
  EXPECT_TRUE(std::filesystem::exists(root / "0.5.0" / "tessarin"));
  EXPECT_EQ(test::read_file(marker), "version\n") << "asked for its version once, never started";
  EXPECT_FALSE(leftovers());
  // The request names the running engine's version, 0.4.0, not the 0.5.0 being fetched.
  EXPECT_EQ(server.requests().back().header("user-agent"), "tessarin/0.4.0");

  // Staged once, it is returned at once: nothing is fetched, even without
  // an archive or a digest in the feed.
  server.set("/releases/" + archive, Reply{404, {}, ""});
  const auto before = server.requests().size();
  // With no folder at R/0.5.0 this same ReleaseInfo is refused for its missing digest, as the
  // refusal cases below show. Success here therefore means the staged folder is recognised before
  // the manifest entry is needed.
  auto again = stage(ReleaseInfo{.version = "0.5.0", .files = {}});
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(StagingTest, RefusalsLeaveNothingBehindAndRunNothing) {
  // One refusal: what the feed serves and lists, and the error expected. `release` is a function
  // because a matching digest is known only once serve() has packed the archive.
  struct Case {
    std::string name;
    std::function<ReleaseInfo(const test::ReleaseArchive&)> release;
    std::function<std::string(const std::string& url)> message;
    // False where the manifest alone is reason enough to refuse, so the archive must not even be
    // requested.
    bool fetched;
    std::string program;
    bool top_folder = true;
    std::string program_file = "tessarin";
  };
  const std::string url = server.base() + "/releases/" + archive;
  // Shared by the four cases that lack a usable digest: no entry, an entry without one, a blank
  // one, and no file list at all.
  const std::string no_digest = "release 0.5.0 has no sha256 for " + archive +
                                " in manifest.json; refusing an unverified release";
  auto fixed = [](std::string m) { return [m](const std::string&) { return m; }; };
  const std::string good = good_program();
  // Ordered by how far staging gets. The first four stop before the download, the tampered one at
  // the checksum, the next two at the search for {top folder}/tessarin. The last three do run the
  // program, and show that both the exact version line and exit status 0 are required.
  std::vector<Case> cases{
      {"no entry for the archive",
       [&](const test::ReleaseArchive& a) {
         ReleaseInfo r{.version = "0.5.0", .files = {}};
         r.files["other.tar.gz"] = api::ReleaseFile{a.sha256};
         return r;
       },
       fixed(no_digest), false, good},
      {"an entry without sha256", [&](const test::ReleaseArchive&) { return release(std::nullopt); },
       fixed(no_digest), false, good},
      {"a blank sha256", [&](const test::ReleaseArchive&) { return release("  "); }, fixed(no_digest), false, good},
      {"a version known only from latest.txt",
       [](const test::ReleaseArchive&) { return ReleaseInfo{.version = "0.5.0", .files = {}}; }, fixed(no_digest),
       false, good},
      {"a tampered archive",
       [&](const test::ReleaseArchive&) { return release(std::string(64, 'a')); },
       [&](const std::string&) { return std::string(); }, true, good},
      {"an archive without its top folder",
       [&](const test::ReleaseArchive& a) { return release(a.sha256); },
       fixed("tarball " + archive + " did not contain a tessarin binary"), true, good, false},
      {"a program under the engine's file name",
       [&](const test::ReleaseArchive& a) { return release(a.sha256); },
       fixed("tarball " + archive + " did not contain a tessarin binary"), true, good, true, "tessarin-engine"},
      {"a program under the other name's version line",
       [&](const test::ReleaseArchive& a) { return release(a.sha256); },
       fixed(R"(staged binary reported "tessarin-engine 0.5.0" (exit exit status: 0), expected "tessarin 0.5.0")"),
       true, test::release_program("tessarin-engine 0.5.0", marker)},
      {"a program that says the right line but fails",
       [&](const test::ReleaseArchive& a) { return release(a.sha256); },
       fixed(R"(staged binary reported "tessarin 0.5.0" (exit exit status: 1), expected "tessarin 0.5.0")"),
       true, test::release_program("tessarin 0.5.0", marker, 1)},
      {"another version", [&](const test::ReleaseArchive& a) { return release(a.sha256); },
       fixed(R"(staged binary reported "tessarin 0.4.9" (exit exit status: 0), expected "tessarin 0.5.0")"),
       true, test::release_program("tessarin 0.4.9", marker)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory. A marker from an earlier case would look like a run in this
    // one, and a folder left at R/0.5.0 would change the path staging takes.
    std::filesystem::remove(marker);
    std::filesystem::remove_all(root);
    auto a = serve(c.program, c.top_folder, c.program_file);
    // The server counts over the whole test, so a fetch shows as growth during this case rather
    // than as a total.
    const auto before = server.count("/releases/" + archive);
    auto staged = stage(c.release(a));
    ASSERT_FALSE(staged);
    auto want = c.message(url);
    // This text quotes the digest of the archive just served, which message() is not given, so it
    // is put together here.
    if (c.name == "a tampered archive")
      want = "checksum mismatch for " + archive + ": expected " + std::string(64, 'a') + ", got " + a.sha256;
    EXPECT_EQ(staged.error().chain_text(), want);
    EXPECT_EQ(server.count("/releases/" + archive) > before, c.fetched);
    EXPECT_FALSE(std::filesystem::exists(root / "0.5.0"));
    EXPECT_FALSE(leftovers()) << "the download and the unpacked tree are gone";
    // The program is asked its version only after the archive was fetched, its digest matched and
    // `tessarin` was found under the top folder. "another version" meets all of these and must
    // leave a marker; "a program under the engine's file name" fails the last and must not.
    const bool version_checked =
        c.fetched && c.name != "a tampered archive" && c.top_folder && c.program_file == "tessarin";
    EXPECT_EQ(std::filesystem::exists(marker), version_checked) << "only a verified archive's program is asked its version";
    if (std::filesystem::exists(marker)) EXPECT_EQ(test::read_file(marker), "version\n") << "and never started";
  }
}

// The archive's program is a link to a script outside the install; the
// script would say the right version line.
TEST_F(StagingTest, AProgramThatIsALinkIsRefusedAndNeverRuns) {
  const auto outside = dir / "outside.sh";
  {
    // The inner scope closes the stream, so the script is completely written before anything could
    // run it.
    std::ofstream out(outside);
    out << good_program();
  }
  // Executable, so a missing permission cannot be what keeps the script from running.
  std::filesystem::permissions(outside, std::filesystem::perms::owner_all);
  const auto tree = dir / "link-tree";
  std::filesystem::create_directories(tree / "tessarin-0.5.0");
  std::filesystem::create_symlink(outside, tree / "tessarin-0.5.0" / "tessarin");
  const auto path = dir / archive;
  // tar stores a symbolic link as a link unless told to follow it, so the archive holds the link
  // and not the script. -C makes the entry names start at tessarin-0.5.0, the top folder staging
  // looks for.
  const auto command = "tar -czf '" + path.string() + "' -C '" + tree.string() + "' tessarin-0.5.0";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto bytes = test::read_file(path);
  server.set("/releases/" + archive, Reply{200, {}, bytes});

  // The digest is the right one, so the checksum passes and the refusal has to come from the link
  // itself.
  auto staged = stage(release(bytes::sha256_hex(bytes)));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().chain_text(),
            "tarball " + archive + " holds tessarin as a symbolic link, not a program file; refusing it");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the linked program never ran";
  // symlink_status does not follow links, so even a dangling link at R/0.5.0 would be noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / "0.5.0")));
  EXPECT_FALSE(leftovers());
}

// Whatever stands at R/{version} without this engine's verification is
// refused and left exactly as it is: nothing fetched, nothing run.
TEST_F(StagingTest, AReleaseFolderNeverVerifiedIsRefusedAndLeftAsItIs) {
  const auto dest = root / "0.5.0";
  const auto outside = dir / "outside.sh";
  {
    std::ofstream out(outside);
    out << good_program();
  }
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string message;
  };
  const std::string unverified = "release folder " + dest.string() +
                                 " was not staged and verified by this engine; refusing it (remove the folder to "
                                 "stage it again)";
  // A real program without the `.tessarin.sha256` record beside it, which is what makes the folder
  // count as unverified.
  auto program_file = [&] {
    std::filesystem::create_directories(dest);
    std::ofstream(dest / "tessarin") << good_program();
  };
  std::vector<Case> cases{
      {"a program no staging verified", program_file, unverified},
      {"a link to a program outside",
       [&] {
         std::filesystem::create_directories(dest);
         std::filesystem::create_symlink(outside, dest / "tessarin");
         // The record matches the content the link leads to. The refusal thus shows that a
         // matching digest is not enough when `tessarin` is a link.
         std::ofstream(dest / ".tessarin.sha256") << bytes::sha256_hex(test::read_file(outside)) << "\n";
       },
       unverified},
      {"a dangling link",
       [&] {
         std::filesystem::create_directories(dest);
         std::filesystem::create_symlink(dir / "nowhere", dest / "tessarin");
       },
       unverified},
      {"a program swapped after its verification",
       [&] {
         program_file();
         // Here a record exists but does not match the program, which gives the "changed since it
         // was verified" message instead of the unverified one.
         std::ofstream(dest / ".tessarin.sha256") << std::string(64, 'a') << "\n";
       },
       "release folder " + dest.string() + " holds a tessarin that changed since it was verified; refusing it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    std::filesystem::remove(marker);
    // A good archive with its right digest is on offer, so staging afresh would succeed; the
    // refusal is due to the existing folder alone.
    auto a = serve(good_program());
    c.make();
    // Names the folder's entries, dot files included, so an added or removed `.tessarin.sha256`
    // would show up.
    const auto listing = [&] {
      std::string out;
      for (const auto& e : std::filesystem::directory_iterator(dest)) out += e.path().filename().string() + " ";
      return out;
    };
    const auto before_listing = listing();
    const auto before = server.requests().size();
    auto staged = stage(release(a.sha256));
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().chain_text(), c.message);
    EXPECT_EQ(server.requests().size(), before) << "nothing is fetched";
    EXPECT_FALSE(std::filesystem::exists(marker)) << "nothing runs";
    EXPECT_EQ(listing(), before_listing) << "the folder is left as it was";
    EXPECT_FALSE(leftovers());
  }

  // A folder this engine staged is reused as before.
  std::filesystem::remove_all(root);
  auto a = serve(good_program());
  // The first call stages the folder and the second has to accept it, the counterpart to the
  // refusals above.
  ASSERT_TRUE(stage(release(a.sha256)));
  auto again = stage(release(a.sha256));
  ASSERT_TRUE(again) << again.error().chain_text();
}

TEST_F(StagingTest, DownloadFailuresAndBadVersions) {
  auto rc = stage(ReleaseInfo{.version = "0.5.0-rc1", .files = {}});
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().message(), "invalid release version 0.5.0-rc1");
  EXPECT_FALSE(std::filesystem::exists(root)) << "nothing is created for an invalid version";

  // The digest is well formed, so staging gets past the manifest check and requests an archive the
  // server was never given.
  auto missing = stage(release(std::string(64, '0')));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain_text(),
            "downloading " + server.base() + "/releases/" + archive + ": HTTP 404 Not Found");
  EXPECT_FALSE(leftovers());
}

TEST_F(StagingTest, AStaleStagingFolderOfThisEngineIsReplaced) {
  auto a = serve(good_program());
  std::filesystem::create_directories(root / ".stage-0.5.0-4242" / "unpacked");
  { std::ofstream(root / ".stage-0.5.0-4242" / "unpacked" / "tessarin") << "stale"; }
  // Carries another pid. leftovers() would match this folder too, so the end of the test checks
  // the two paths by name.
  std::filesystem::create_directories(root / ".stage-0.5.0-99");
  auto staged = stage(release(a.sha256));
  ASSERT_TRUE(staged) << staged.error().chain_text();
  EXPECT_FALSE(std::filesystem::exists(root / ".stage-0.5.0-4242"));
  EXPECT_TRUE(std::filesystem::exists(root / ".stage-0.5.0-99")) << "another engine's staging is its own";
}

TEST_F(StagingTest, AVersionCheckThatHangsIsKilledAtItsLimit) {
  const auto pidfile = dir / "pid";
  // exec keeps the process id, so the id written to the file is that of the sleep itself, the
  // process that must be killed.
  auto a = serve("#!/bin/sh\necho $$ > '" + pidfile.string() + "'\nexec sleep 600\n");
  rt::SimClock clock;
  auto c = config();
  // The limit is measured on this clock, so the test need not wait it out in real time.
  c.feed.clock = clock;
  const auto verified = release(a.sha256);
  // Staging runs on the worker threads while this thread moves the clock; block_on here would
  // leave nobody to advance it.
  auto task = rt::spawn(runtime.executor(), stage_release(c, verified));
  // Simulated time creeps on while the archive comes and unpacks, far below
  // any limit, and jumps once the program hangs.
  for (int i = 0; i < 5000 && !std::filesystem::exists(pidfile) && !task.is_finished(); ++i) {
    clock.advance(std::chrono::milliseconds(1));
    ::usleep(2'000);
  }
  // Finished without a pid file means staging ended before the program ran; its own error says
  // more than the missing file would.
  if (!std::filesystem::exists(pidfile) && task.is_finished()) {
    auto early = rt::block_on(runtime, task.join());
    FAIL() << (early ? "staged" : early.error().chain_text());
  }
  ASSERT_TRUE(std::filesystem::exists(pidfile));
  // The limit's timer is set just after the program starts: step time on
  // until it fires.
  const auto hung_at = clock.now();
  for (int i = 0; i < 600 && !task.is_finished(); ++i) {
    clock.advance(std::chrono::seconds(1));
    ::usleep(5'000);
  }
  // Whole-second steps absorb a timer set slightly before hung_at: with a 30 s limit started 5 ms
  // earlier, it is due at 29.995 s and is reached by the 30th step, not the 29th.
  EXPECT_GE(clock.now() - hung_at, std::chrono::seconds(30));
  auto staged = rt::block_on(runtime, task.join());
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "staged binary version check timed out");
  const auto pid = std::stoi(test::read_file(pidfile));
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    // Signal 0 delivers nothing and just tests whether the process exists. A killed child still
    // exists until it is reaped, hence the polling.
    gone = ::kill(pid, 0) != 0;
    if (!gone) ::usleep(1'000);
  }
  EXPECT_TRUE(gone) << "the program is killed";
  EXPECT_FALSE(leftovers());
}

TEST(Activation, SwapsCurrentAndKeepsOtherEnginesLinks) {
  test::TempDir dir;
  const auto root = dir.path();
  auto missing = activate_release(root, "0.5.0", 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), (root / "0.5.0").string() + " is not a staged install");

  for (auto v : {"0.4.0", "0.5.0"}) {
    std::filesystem::create_directories(root / v);
    // A single byte that is no runnable program is enough: activation looks for the file and does
    // not ask its version.
    std::ofstream(root / v / "tessarin") << "x";
  }
  // Creates `current`, so the activation of 0.5.0 below has to replace an existing link.
  ASSERT_TRUE(activate_release(root, "0.4.0", 7));
  // A leftover under this pid's own link name. Creating a symbolic link fails when the name is
  // taken, so activation has to cope with it; `.current-8` belongs to another pid and must
  // survive.
  std::filesystem::create_symlink(root / "elsewhere", root / ".current-7");
  std::filesystem::create_symlink(root / "elsewhere", root / ".current-8");
  auto done = activate_release(root, "0.5.0", 7);
  ASSERT_TRUE(done) << done.error().chain_text();
  EXPECT_EQ(std::filesystem::read_symlink(root / "current"), root / "0.5.0");
  // Both leftovers point to a path that does not exist, and a plain exists() would follow them and
  // report false for either one.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / ".current-7")));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(root / ".current-8")));
  EXPECT_TRUE(std::filesystem::exists(root / "0.4.0" / "tessarin")) << "old releases stay";
}

TEST(ServiceUnit, CgroupLinesNameTheUnit) {
  struct Case {
    std::string_view text;
    bool in_unit;
  };
  // The unit has to be a whole path component: a folder below it or a "\r\n" ending still matches,
  // `tessarin.service.d` does not. A match on one line is enough, whichever line it is.
  const Case cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/tessarin.service\n", true},
      {"0::/user.slice/user@1000.service/app.slice/tessarin.service/sub\r\n", true},
      {"12:cpu:/x\n0::/user.slice/tessarin.service.d\n", false},
      {"0::/user.slice/other.service\n1:name=systemd:/tessarin.service", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_tessarin_service(c.text), c.in_unit) << c.text;
}

}  // namespace
}  // namespace tessarin::engine::updater
