// Pi session records: names by digest, writes only on change, the empty
// session state, and failed writes that leave the old record and no
// temporary file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/bytes/sha256.hpp"
#include "base/json/text.hpp"
#include "harness/pi/pi_test_support.hpp"
#include "harness/pi/session_records.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::pi {
namespace {

using testing::parse;

// Runs the session record functions on a temporary folder and compares the resulting files byte
// for byte. A record is one JSON file per session id: record_session_file creates or replaces it,
// record_empty_state adds a state and working folder to one that exists, and clear_empty_state
// takes the state out again. Tests find a record through session_record_path, the same function
// the code under test offers, and use the sorted list from names_in to show that nothing else was
// left in the folder.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string record_text(const std::filesystem::path& folder, std::string_view id) {
  return test::read_file(session_record_path(folder, id));
}

class PiSessionRecords : public ::testing::Test {
protected:
  harness::testing::TempDir dir;
  // Not created here, so the first record written has to make both levels itself.
  std::filesystem::path folder = dir / "agent/tessarin-sessions";
};

TEST_F(PiSessionRecords, RecordsAreNamedByTheDigestOfTheId) {
  EXPECT_EQ(session_record_path(folder, "Abc"), folder / (bytes::sha256_hex("Abc") + ".json"));
  // Ids that differ only in case would share a file on a file system that ignores case; their
  // digests differ.
  EXPECT_NE(session_record_path(folder, "Abc"), session_record_path(folder, "abc"));
  // A digest is only hex digits, so the slashes and dots of such an id never reach the path and
  // the record stays directly inside the folder.
  ASSERT_TRUE(record_session_file(folder, "../../etc/passwd", "/s/a.jsonl"));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{bytes::sha256_hex("../../etc/passwd") + ".json"});
}

TEST_F(PiSessionRecords, TheRecordMovesBetweenFileKnownAndEmptySession) {
  auto cwd = dir / "repo";
  std::filesystem::create_directories(cwd);
  std::filesystem::create_directory_symlink(cwd, dir / "link");
  const auto state = parse(R"({"sessionId":"s1","messageCount":0,"model":{"provider":"p","id":"m"}})");

  // No record yet: the state alone writes nothing.
  ASSERT_TRUE(record_empty_state(folder, state, dir / "link"));
  // Not even the folder is made: an empty state is only ever added to a record that is already
  // there.
  EXPECT_FALSE(std::filesystem::exists(folder));

  ASSERT_TRUE(record_session_file(folder, "s1", "/home/u/.pi/s1.jsonl"));
  EXPECT_EQ(record_text(folder, "s1"), R"({"sessionId":"s1","sessionFile":"/home/u/.pi/s1.jsonl"})");
  ASSERT_TRUE(record_empty_state(folder, state, dir / "link"));
  // The state is recorded through the link, but the record must hold the resolved path. The
  // expected value is resolved too, since the temporary directory may itself lie behind a link.
  const auto canonical = std::filesystem::canonical(cwd).string();
  EXPECT_EQ(record_text(folder, "s1"), R"({"sessionId":"s1","sessionFile":"/home/u/.pi/s1.jsonl","emptyState":)" +
                                           json::write(state) + R"(,"cwd":")" + canonical + R"("})");
  // Only emptyState goes; the session file and the working folder stay.
  ASSERT_TRUE(clear_empty_state(folder, "s1"));
  EXPECT_EQ(record_text(folder, "s1"), R"({"sessionId":"s1","sessionFile":"/home/u/.pi/s1.jsonl","cwd":")" +
                                           canonical + R"("})");
  // The next file record drops the rest.
  ASSERT_TRUE(record_session_file(folder, "s1", "/home/u/.pi/s1.jsonl"));
  EXPECT_EQ(record_text(folder, "s1"), R"({"sessionId":"s1","sessionFile":"/home/u/.pi/s1.jsonl"})");

  // The id is present but is a number, which counts as omitted.
  auto missing_id = record_empty_state(folder, parse(R"({"sessionId":5})"), cwd);
  ASSERT_FALSE(missing_id);
  EXPECT_EQ(missing_id.error().text(), "harness protocol error: Pi omitted sessionId");
  ASSERT_TRUE(record_session_file(folder, "s2", "/f"));
  // Session s2 has a record, so the call gets past that check and fails on the folder that does
  // not exist. The text below shows that the failure comes before anything is written.
  EXPECT_FALSE(record_empty_state(folder, parse(R"({"sessionId":"s2"})"), dir / "no-such-folder"));
  EXPECT_EQ(record_text(folder, "s2"), R"({"sessionId":"s2","sessionFile":"/f"})");
}

TEST_F(PiSessionRecords, AnEqualRecordIsNotWrittenAgain) {
  ASSERT_TRUE(record_session_file(folder, "s", "/a.jsonl"));
  const auto path = session_record_path(folder, "s");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(record_session_file(folder, "s", "/a.jsonl"));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Records are put in place by a rename, which would bring a new inode with it. The same inode
  // therefore means that no write took place, even one with equal content.
  EXPECT_EQ(before.st_ino, after.st_ino) << "an equal record keeps its file";
}

TEST_F(PiSessionRecords, BadInputFailsAndKeepsTheRecord) {
  ASSERT_TRUE(record_session_file(folder, "s", "/a.jsonl"));
  // The empty string is refused as not absolute, in the same way as a relative path.
  for (std::string bad : {"relative/path.jsonl", ""}) {
    auto refused = record_session_file(folder, "s", bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), "harness protocol error: Pi returned a non-absolute session file");
  }
  EXPECT_EQ(record_text(folder, "s"), R"({"sessionId":"s","sessionFile":"/a.jsonl"})");
  // A record that is not JSON reads as absent and is replaced.
  std::filesystem::create_directories(folder);
  std::ofstream(session_record_path(folder, "t")) << "{not json";
  // A null value is also how the caller sees broken JSON, so the damaged record does not block the
  // next write.
  EXPECT_TRUE(read_json_file(session_record_path(folder, "t")).is_null());
  ASSERT_TRUE(record_session_file(folder, "t", "/t.jsonl"));
  EXPECT_EQ(record_text(folder, "t"), R"({"sessionId":"t","sessionFile":"/t.jsonl"})");
}

TEST_F(PiSessionRecords, AFailedWriteLeavesNoTemporaryFile) {
  // A folder where the record should be: the rename over it fails.
  const auto path = session_record_path(folder, "s");
  // The folder has something in it, so it cannot be mistaken for an empty one and replaced or
  // removed.
  std::filesystem::create_directories(path / "occupied");
  auto failed = record_session_file(folder, "s", "/a.jsonl");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("io: ")) << failed.error().text();
  // The folder standing in the way is the only name left; a temporary file that was not removed
  // would be a second one.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{path.filename().string()});
}

TEST_F(PiSessionRecords, OnlyNotFoundCountsAsAMissingSessionFile) {
  auto file = dir.write("s.jsonl", "{}");
  EXPECT_FALSE(session_file_missing(file.string()));
  EXPECT_TRUE(session_file_missing((dir / "gone.jsonl").string()));
  // An empty name is not reported as missing, although the system answers "not found" for an empty
  // path too.
  EXPECT_FALSE(session_file_missing(""));
  // A component that is a file gives "not a directory", not "not found".
  EXPECT_FALSE(session_file_missing((file / "x").string()));
}

}  // namespace
}  // namespace tessarin::harness::pi
