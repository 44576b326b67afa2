// Appending to a chat's run journal and reading it back, oldest first from
// the file and newest first through the reader: numbering, cut lines, failed
// writes, stop markers and journals under their old names.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>

#include "engine/journal/journal_path.hpp"
#include "engine/journal/run_journals.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::journal {
namespace {

doc::AgentEvent text(std::string t) { return doc::event::TextDelta{std::move(t)}; }

struct RunJournalsTest : ::testing::Test {
  test::TempDir data;
  std::shared_ptr<RunJournals> journals = *RunJournals::create(journals_dir(data.path()));
  test::LogCapture& log = test::LogCapture::instance();

  void SetUp() override { log.clear(); }

  // The journal's lines from the start of the file, each read as a line.
  static std::vector<JournalLine> forward(const std::filesystem::path& path) {
    std::istringstream in(test::read_file(path));
    std::vector<JournalLine> out;
    for (std::string l; std::getline(in, l);) {
      auto read = read_journal_line(l);
      if (read) out.push_back(std::move(*read));
    }
    return out;
  }
  static std::vector<JournalLine> backward(RunJournals& journals, std::string_view chat) {
    auto reader = journals.open_reader(chat);
    EXPECT_TRUE(reader);
    std::vector<JournalLine> out;
    while (auto next = reader->next_line()) {
      if (!*next) break;
      out.push_back(std::move(**next));
    }
    return out;
  }
};

TEST_F(RunJournalsTest, AppendedLinesReadBackBothWays) {
  EXPECT_TRUE(std::filesystem::is_directory(journals->dir()));
  EXPECT_FALSE(journals->has_journal("c1"));
  std::vector<JournalLine> written;
  written.push_back(journals->append("c1", doc::event::SessionStarted{doc::HarnessKind::Mock, "m", {}, "/w", "s", "a"}));
  written.push_back(journals->append("c1", text("line one\nline two")));
  written.push_back(journals->append("c1", doc::make_subagent("t", text("inner"))));
  written.push_back(journals->append("c1", doc::event::Done{}));
  EXPECT_EQ(journals->append("c2", text("other")).seq, 1u);
  for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i].seq, i + 1);

  EXPECT_TRUE(journals->has_journal("c1"));
  EXPECT_EQ(forward(journals->path_of("c1")), written);
  EXPECT_EQ(backward(*journals, "c1"), std::vector<JournalLine>(written.rbegin(), written.rend()));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(RunJournalsTest, NumberingContinuesInTheNextRun) {
  journals->append("c", text("a"));
  journals->append("c", text("b"));
  RunJournals next_run(journals->dir());
  EXPECT_EQ(next_run.append("c", text("c")).seq, 3u);
  EXPECT_EQ(backward(next_run, "c").front(), (JournalLine{3, text("c")}));
}

// The newest readable line has seq 7 and a cut line follows it: the next
// line starts on a line of its own with seq 8, and only the cut line is lost.
TEST_F(RunJournalsTest, CutLineStaysALineOfItsOwn) {
  auto path = journals->path_of("c");
  auto seven = journal_line_text(JournalLine{7, text("seven")});
  std::ofstream(path, std::ios::binary) << seven << R"({"seq":8,"event":{"type":"te)";
  auto line = journals->append("c", text("eight"));
  EXPECT_EQ(line.seq, 8u);
  EXPECT_EQ(test::read_file(path), seven + R"({"seq":8,"event":{"type":"te)" "\n" +
                                       journal_line_text(JournalLine{8, text("eight")}));
  auto back = backward(*journals, "c");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].seq, 8u);
  EXPECT_EQ(back[1].seq, 7u);
  EXPECT_EQ(log.lines_with("journal: skipping malformed line").size(), 2u);  // the appender's look, then ours
}

// A write cut short (the file size limit here, a full disk in life) loses
// that line alone: the next line does not join it.
TEST_F(RunJournalsTest, ShortWriteLosesOnlyItsLine) {
  journals->append("c", text("one"));
  auto path = journals->path_of("c");
  const auto size = std::filesystem::file_size(path);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = old;
  limited.rlim_cur = size + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto cut = journals->append("c", text("two, longer than ten bytes"));
  auto refused = journals->append("c", text("three"));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(cut.seq, 0u);
  EXPECT_EQ(refused.seq, 0u);
  EXPECT_EQ(log.lines_with("journal append failed").size(), 2u);
  auto four = journals->append("c", text("four"));
  EXPECT_EQ(four.seq, 2u);
  auto back = backward(*journals, "c");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], (JournalLine{2, text("four")}));
  EXPECT_EQ(back[1].seq, 1u);
}

TEST_F(RunJournalsTest, FailedOpenIsLoggedAndAnsweredWithSeqZero) {
  std::filesystem::create_directory(journals->path_of("c"));  // a folder where the file should be
  auto line = journals->append("c", text("x"));
  EXPECT_EQ(line, (JournalLine{0, text("x")}));
  auto errors = log.lines_with("journal append failed");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("chat=c"), std::string::npos) << errors[0];
}

TEST_F(RunJournalsTest, DoneRemovesTheStopMarker) {
  auto marker = journals->marker_of("a.b", stop_marker_extension);
  EXPECT_EQ(marker, journals->dir() / "a_2eb.stopped");
  std::ofstream(marker) << "";
  journals->append("a.b", text("x"));
  EXPECT_TRUE(std::filesystem::exists(marker));
  doc::event::Done interrupted;
  interrupted.status = doc::DoneStatus::Interrupted;
  journals->append("a.b", interrupted);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A chat whose journal has its old name keeps using it; a chat whose id
// shared that old name but has no journal yet starts its own.
TEST_F(RunJournalsTest, JournalUnderTheOldNameIsKept) {
  auto old_path = journals->dir() / "a_b.jsonl";
  std::ofstream(old_path, std::ios::binary) << journal_line_text(JournalLine{4, text("before")});
  std::ofstream(journals->dir() / "a_b.stopped") << "";

  EXPECT_TRUE(journals->has_journal("a.b"));
  EXPECT_EQ(journals->path_of("a.b"), old_path);
  EXPECT_EQ(journals->append("a.b", doc::event::Done{}).seq, 5u);
  EXPECT_FALSE(std::filesystem::exists(journals->dir() / "a_b.stopped"));
  EXPECT_FALSE(std::filesystem::exists(journals->dir() / "a_2eb.jsonl"));
  auto back = backward(*journals, "a.b");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1], (JournalLine{4, text("before")}));

  // "a_b" itself never had a journal of its own before: it gets the escaped name.
  std::filesystem::remove(old_path);
  EXPECT_EQ(journals->append("a_b", text("mine")).seq, 1u);
  EXPECT_TRUE(std::filesystem::exists(journals->dir() / "a_5fb.jsonl"));
}

TEST_F(RunJournalsTest, ConcurrentAppendsKeepWholeNumberedLines) {
  constexpr int threads = 4, per_thread = 50;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) journals->append("c", text(std::to_string(t) + ":" + std::to_string(i)));
    });
  for (auto& w : workers) w.join();
  auto lines = forward(journals->path_of("c"));
  ASSERT_EQ(lines.size(), std::size_t{threads * per_thread});
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].seq, i + 1);
}

}  // namespace
}  // namespace tessarin::engine::journal
