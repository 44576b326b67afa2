// Reading a run journal newest first: what is returned, what is skipped and
// logged, and how much of the file is read.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "engine/journal/journal_reader.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::journal {
namespace {

// The text from journal_line_text already ends in a newline, so the tests build a whole journal by
// joining calls with +.
std::string line(std::uint64_t seq, std::string_view text = "x") {
  return journal_line_text(JournalLine{seq, doc::event::TextDelta{std::string(text)}});
}

// No file exists at path until a test calls write, which is how the missing journal is tested.
struct JournalReader : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path path = dir / "chat.jsonl";
  test::LogCapture& log = test::LogCapture::instance();

  // The capture is one shared instance, so lines logged by an earlier test would break the checks
  // for an empty log.
  void SetUp() override { log.clear(); }

  // Binary mode keeps bytes such as "\r\n" and \xff as given, and truncating lets one test write
  // several journals in turn. The stream closes on return, so the content is in the file before a
  // reader opens it.
  void write(std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }

  // Every line's seq, newest first, or "error" where the reader failed.
  std::vector<std::uint64_t> seqs() {
    // A reader of its own starts at the newest line, wherever another reader of the same file
    // stands.
    auto reader = RunJournalReader::open(path);
    EXPECT_TRUE(reader);
    std::vector<std::uint64_t> out;
    for (;;) {
      auto next = reader->next_line();
      EXPECT_TRUE(next);
      // Two different ends: an empty next is a read error, already reported by the check above,
      // while a next holding nothing is the start of the file. Testing next first keeps the inner
      // dereference valid.
      if (!next || !*next) break;
      out.push_back((*next)->seq);
    }
    // Running to the end closes the reader without any call from the caller.
    EXPECT_FALSE(reader->is_open());
    return out;
  }
};

using Seqs = std::vector<std::uint64_t>;

// A missing file opens successfully and reads like an empty one. Blank lines are no entries
// either, and none of the three cases leaves a warning.
TEST_F(JournalReader, MissingAndEmptyJournalsEndAtOnce) {
  EXPECT_EQ(seqs(), Seqs{});
  write("");
  EXPECT_EQ(seqs(), Seqs{});
  write("\n\n");
  EXPECT_EQ(seqs(), Seqs{});
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(JournalReader, NewestFirstWithoutLogging) {
  write(line(1) + line(2, "two") + line(3));
  auto reader = RunJournalReader::open(path);
  ASSERT_TRUE(reader);
  auto first = reader->next_line();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (JournalLine{3, doc::event::TextDelta{"x"}}));
  // The first reader is still open after one line here, and the second one still returns all
  // three.
  EXPECT_EQ(seqs(), (Seqs{3, 2, 1}));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(JournalReader, SkipsWhatCannotBeRead) {
  // Two forms at the end of the table are read rather than skipped: members in any order with an
  // unknown one among them, and an array of seq and event. Blank lines, Unicode white space
  // included, are dropped without a warning.
  const struct {
    std::string_view name;
    std::string bad;  // placed between seq 1 and seq 3
    Seqs expected;
    std::string_view warning;  // empty: skipped silently
  } cases[] = {
      {"cut last line", "", {2, 1}, "journal: skipping malformed line"},
      {"invalid UTF-8", line(2, "a\xff") , {3, 1}, "journal: skipping non-UTF-8 line"},
      {"spaces", "   \n", {3, 1}, ""},
      {"carriage return", "\r\n", {3, 1}, ""},
      {"unicode white space", "\u3000\u00a0\n", {3, 1}, ""},
      {"empty object", "{}\n", {3, 1}, "journal: skipping malformed line"},
      {"two objects", R"({"seq":2,"event":{"type":"error","message":"m"}}{"seq":2,"event":{"type":"error","message":"m"}})"
                      "\n", {3, 1}, "journal: skipping malformed line"},
      {"bad event", R"({"seq":2,"event":{"type":"usage","inputTokens":-1,"outputTokens":0}})" "\n", {3, 1},
       "journal: skipping malformed line"},
      {"event then seq, extra member", R"( {"event":{"type":"error","message":"m"},"x":[1],"seq":2} )" "\n",
       {3, 2, 1}, ""},
      {"positional form", R"([2,{"type":"error","message":"m"}])" "\n", {3, 2, 1}, ""},
  };
  for (const auto& c : cases) {
    log.clear();
    if (c.name == "cut last line") write(line(1) + line(2) + line(3).substr(0, 20));
    else write(line(1) + c.bad + line(3));
    EXPECT_EQ(seqs(), c.expected) << c.name;
    auto logged = log.lines();
    if (c.warning.empty()) {
      EXPECT_TRUE(logged.empty()) << c.name;
    } else {
      // One bad line gives exactly one warning, and the assertion also guards logged[0] below.
      ASSERT_EQ(logged.size(), 1u) << c.name;
      EXPECT_NE(logged[0].find(c.warning), std::string::npos) << logged[0];
      EXPECT_NE(logged[0].find(path.string()), std::string::npos) << logged[0];
    }
  }
}

TEST_F(JournalReader, MalformedLineWarningCarriesTheError) {
  // An empty object is valid JSON, so the failure comes from the missing member, and the warning
  // has to say which one.
  write(line(1) + "{}\n");
  EXPECT_EQ(seqs(), Seqs{1});
  auto warnings = log.lines_with("journal: skipping malformed line");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("missing field `seq`"), std::string::npos) << warnings[0];
}

TEST_F(JournalReader, LongLineBetweenShortOnesComesWhole) {
  // The text is uniform, so a piece lost or doubled while the line is put together shows up as a
  // different length in the comparison below.
  const std::string long_text(200000, 'y');
  write(line(1) + line(2, long_text) + line(3));
  auto reader = RunJournalReader::open(path);
  ASSERT_TRUE(reader);
  std::vector<JournalLine> got;
  // A read error ends this loop as well; the count of three after it is what catches a reader that
  // stopped early.
  while (auto next = reader->next_line()) {
    if (!*next) break;
    got.push_back(std::move(**next));
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].seq, 3u);
  EXPECT_EQ(got[1], (JournalLine{2, doc::event::TextDelta{long_text}}));
  EXPECT_EQ(got[2].seq, 1u);
}

TEST_F(JournalReader, SeesTheFileAsItWasWhenOpened) {
  write(line(1) + line(2));
  auto reader = RunJournalReader::open(path);
  ASSERT_TRUE(reader);
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << line(3);
  }
  auto first = reader->next_line();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->seq, 2u);
}

// A caller that wants only the newest lines reads the last chunk alone: the
// start of a journal far longer than a chunk is never looked at, so a
// garbage start costs nothing and is not even warned about.
TEST_F(JournalReader, NewestLineReadsOnlyTheEnd) {
  // The byte \xff cannot occur in UTF-8, so this first line of 1,048,576 bytes would cause a
  // non-UTF-8 warning if the reader came to judge it.
  std::string content(1 << 20, '\xff');
  content += '\n';
  for (int i = 1; i <= 10; ++i) content += line(i);
  write(content);
  auto reader = RunJournalReader::open(path);
  ASSERT_TRUE(reader);
  // Stopping at 8 leaves seven good lines between the reader and the garbage, so the empty log
  // below shows that it did not work ahead to the start.
  for (std::uint64_t want = 10; want >= 8; --want) {
    auto next = reader->next_line();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->seq, want);
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(JournalReader, OpenErrorsOtherThanMissingAreReturned) {
  std::filesystem::create_directory(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The failing read needs a folder that reports a length; with a length of zero there would be
  // nothing to read.
  if (st.st_size == 0) GTEST_SKIP() << "folders here have no length";
  // A folder opens read-only; reading it fails, once, and closes the reader.
  auto reader = RunJournalReader::open(path);
  ASSERT_TRUE(reader);
  auto next = reader->next_line();
  EXPECT_FALSE(next);
  EXPECT_FALSE(reader->is_open());
  // After the failure the reader answers with the plain end, so a caller that keeps asking does
  // not get the same error again.
  auto after = reader->next_line();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

}  // namespace
}  // namespace tessarin::engine::journal
