// The OSC 7501 report reader and the byte scanner over whole batches: what
// is stored, what is rejected, the sequence limits, the prompt mark and the
// full reset, eviction, and the query replies' rate limit.
#include "engine/terminals/program_status.hpp"

#include <gtest/gtest.h>

#include "base/bytes/base64.hpp"

namespace tessarin::engine::terminals {
namespace {

using namespace std::chrono_literals;

// Hand-built terminal output is fed to three pieces: the reader that turns one payload into a
// status, a clear or nothing, the scanner that finds such reports in a byte stream and keeps them
// by id, and the window that limits replies. The scanner carries its reports and any unfinished
// sequence from one scan to the next, so the order of the scans within a test matters. Each scan
// returns whether the stored reports changed and how many queries it saw. Time is passed in as an
// argument, starting from this fixed instant, so nothing here waits.
const UtcTime t0{Timestamp(std::chrono::milliseconds(1'700'000'000'000))};

// The default end is BEL, one byte; the tests pass ST, which is ESC and a backslash, where the
// two-byte end matters.
std::string osc(std::string_view body, std::string_view end = "\a") { return "\x1b]" + std::string(body) + std::string(end); }
std::string b64(std::string_view text) { return bytes::base64_encode(text); }

TEST(DetectProgramStatus, ReadsOrRejectsEachPayload) {
  struct Case {
    std::string payload;
    std::optional<StatusPayload> expected;
  };
  auto status = [](std::string id, ProgramState state) { return ProgramStatus{.id = std::move(id), .state = state}; };
  // The status is taken by value, so the change applies to a copy that is then returned.
  auto with = [](ProgramStatus s, auto change) {
    change(s);
    return s;
  };
  // Bad pieces fall into two groups. A progress out of range or not plain digits, or an app with a
  // space, loses only its own piece; a bad id, a control character in a title, broken base64, an
  // app of 33 characters or a key of 17 rejects the whole payload. An id may be left out but not
  // empty. Progress is kept only beside working and kind only beside blocked, and the later of two
  // states wins. For the base64, `k` is 36 (100100) with its two spare bits zero, while `l` is 37
  // (100101) and leaves one set.
  const std::vector<Case> cases = {
      {"state=working:id=a/b:progress=40",
       with(status("a/b", ProgramState::Working), [](auto& s) { s.progress = 40; })},
      {"state=working:progress=101", status("", ProgramState::Working)},
      {"state=working:progress=+5", status("", ProgramState::Working)},
      {"state=working:progress=", status("", ProgramState::Working)},
      {"state=done:progress=40", status("", ProgramState::Done)},
      {"state=blocked:kind=question",
       with(status("", ProgramState::Blocked), [](auto& s) { s.kind = ProgramWaitKind::Question; })},
      {"state=working:kind=question", status("", ProgramState::Working)},
      {"id=x", std::nullopt},
      {"state=running", std::nullopt},
      {"state=done:id=a//b", std::nullopt},
      {"state=done:id=1/2/3/4/5/6/7/8/9", std::nullopt},
      {"state=done:id=1/2/3/4/5/6/7/8", status("1/2/3/4/5/6/7/8", ProgramState::Done)},
      {"state=done:id=", std::nullopt},
      {"state=done", status("", ProgramState::Done)},
      {"state=done:title=" + b64("a\tb"), std::nullopt},
      {"state=done:title=" + b64("a\u202Eb"), with(status("", ProgramState::Done), [](auto& s) { s.title = "ab"; })},
      {"state=done:msg=aGk", with(status("", ProgramState::Done), [](auto& s) { s.message = "hi"; })},
      {"state=done:msg=aGl=", std::nullopt},  // stray bits in the last character
      {"State=blocked:state=done", status("", ProgramState::Done)},
      {"state=done:app=tool:x", with(status("", ProgramState::Done), [](auto& s) { s.app = "tool"; })},
      {"state=done:app=" + std::string(33, 'a'), std::nullopt},
      {"state=done:app=a b", status("", ProgramState::Done)},  // a value outside the set skips its piece
      {" state = idle ", status("", ProgramState::Idle)},
      {std::string(17, 'k') + "=1:state=done", std::nullopt},
      {"state=clear:id=build", ClearReport{"build"}},
      {"state=done:state=error", status("", ProgramState::Error)},
      {"state=done\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_program_status(c.payload), c.expected) << c.payload;
}

TEST(ProgramStatusScanner, StoresRepeatsAndClearsReports) {
  ProgramStatusScanner scanner;
  auto report = osc("7501;state=working:id=a/b:progress=40");
  EXPECT_TRUE(scanner.scan(report, t0).changed);
  ASSERT_EQ(scanner.reports().size(), 1u);
  EXPECT_EQ(scanner.reports().at("a/b").report.progress, 40);
  // The same report again, split over two batches and ended by ST.
  auto again = osc("7501;state=working:id=a/b:progress=40", "\x1b\\");
  // Nine bytes reach just past `7501;st`, so the cut falls inside the word `state` and the scanner
  // has to keep the unfinished sequence until the next batch.
  EXPECT_FALSE(scanner.scan(again.substr(0, 9), UtcTime{t0.at + 1s}).changed);
  EXPECT_FALSE(scanner.scan(again.substr(9), UtcTime{t0.at + 1s}).changed);
  // The repeat arrived a second later, yet the time stays t0: it records when the report last
  // changed, not when it was last heard.
  EXPECT_EQ(scanner.reports().at("a/b").updated_at, t0);
  EXPECT_TRUE(scanner.scan(osc("7501;state=clear:id=a/b"), t0).changed);
  EXPECT_TRUE(scanner.reports().empty());
  // Clearing an id that is not stored is no change.
  EXPECT_FALSE(scanner.scan(osc("7501;state=clear:id=a/b"), t0).changed);
}

TEST(ProgramStatusScanner, PromptMarkAndResetDropReports) {
  ProgramStatusScanner scanner;
  scanner.scan(osc("7501;state=working:id=w") + osc("7501;state=done:id=d") + osc("7501;state=blocked:id=b"), t0);
  // A prompt mark drops the working and blocked reports but keeps the done one.
  EXPECT_TRUE(scanner.scan(osc("133;A"), t0).changed);
  ASSERT_EQ(scanner.reports().size(), 1u);
  EXPECT_TRUE(scanner.reports().contains("d"));
  // Only the done report is left, and it outlives a prompt mark, so these two scans have nothing
  // to drop.
  EXPECT_FALSE(scanner.scan(osc("133;A;cl=m"), t0).changed);
  EXPECT_FALSE(scanner.scan(osc("133;AB"), t0).changed);
  // The literal is split because a hex escape takes in every hex digit that follows, and `c` is
  // one. Unlike the prompt mark, the full reset drops done reports too.
  EXPECT_TRUE(scanner.scan("\x1b" "c", t0).changed);
  EXPECT_TRUE(scanner.reports().empty());
  EXPECT_FALSE(scanner.scan("\x1b" "c", t0).changed);
}

TEST(ProgramStatusScanner, SequenceLengthLimitCountsItsIntroducerAndEnd) {
  const std::string prefix = "7501;state=done:id=x:pad=";
  // The length must not be below the prefix's, or the unsigned subtraction wraps round. The
  // unknown `pad` key lets the body grow without changing the report.
  auto body = [&](std::size_t length) { return prefix + std::string(length - prefix.size(), 'a'); };
  struct Case {
    std::size_t length;
    std::string_view end;
    bool stored;
  };
  // The limit is 4096 bytes for the whole sequence: 2 for the introducer, 4093 of body and 1 for
  // BEL just fit, as do 2 + 4092 + 2 with ST. One more body byte makes 4097 and the report is not
  // stored.
  for (auto c : {Case{4093, "\a", true}, Case{4094, "\a", false}, Case{4092, "\x1b\\", true},
                 Case{4093, "\x1b\\", false}, Case{5000, "\a", false}}) {
    ProgramStatusScanner scanner;
    scanner.scan(osc(body(c.length), c.end), t0);
    EXPECT_EQ(scanner.reports().size(), c.stored ? 1u : 0u) << c.length << " " << c.end.size();
    // The scanner is back at ground: the next report counts.
    scanner.scan(osc("7501;state=idle:id=next"), t0);
    EXPECT_TRUE(scanner.reports().contains("next")) << c.length;
  }
}

TEST(ProgramStatusScanner, OtherSequencesDoNotHideReports) {
  struct Case {
    std::string before;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"\x1b[31mred\x1b[0m", true},           // CSI is not followed
      {"\x1bP" "q\x1b\\", true},              // a DCS string ends at ST
      {"\x1b]0;title\x18", true},             // CAN drops an OSC
      {"\x1b(B", true},                       // an intermediate byte
      {"\x1bP" "unterminated ", false},       // still inside the string
      {"\x1b]7501;state=done:id=x\x1a", false},  // SUB drops it
  };
  for (const auto& c : cases) {
    ProgramStatusScanner scanner;
    // A case marked as stored is followed by a good report in the same batch, which must still be
    // found; the others are scanned alone and must store nothing.
    auto batch = c.before + (c.stored ? osc("7501;state=done:id=y") : "");
    if (c.stored) {
      scanner.scan(batch, t0);
      EXPECT_TRUE(scanner.reports().contains("y")) << c.before;
    } else {
      scanner.scan(c.before, t0);
      EXPECT_TRUE(scanner.reports().empty()) << c.before;
    }
  }
}

TEST(ProgramStatusScanner, QueriesAreCountedPerBatch) {
  ProgramStatusScanner scanner;
  std::string batch;
  // The endings alternate, so both BEL and ST must complete a query.
  for (int i = 0; i < 7; ++i) batch += osc("7501;?", i % 2 ? "\a" : "\x1b\\");
  EXPECT_EQ(scanner.scan(batch, t0).queries, 7u);
  // The count starts afresh with each scan, and a trailing space means the payload is no query.
  EXPECT_EQ(scanner.scan(osc("7501;? "), t0).queries, 0u);
}

TEST(ProgramStatusScanner, TheLeastRecentReportMakesRoomForThe257th) {
  ProgramStatusScanner scanner;
  // All reports carry the same time, so which one is least recent can only come from the order of
  // the scans.
  for (int i = 0; i < 256; ++i) scanner.scan(osc("7501;state=idle:id=r" + std::to_string(i)), t0);
  // Repeating r0 makes r1 the least recent.
  scanner.scan(osc("7501;state=idle:id=r0"), t0);
  // The store is full at 256, so this new id pushes out r1. The repeated r0 survives: a repeat
  // renews its place even though it changes nothing in the report.
  scanner.scan(osc("7501;state=idle:id=new"), t0);
  EXPECT_EQ(scanner.reports().size(), 256u);
  EXPECT_TRUE(scanner.reports().contains("r0"));
  EXPECT_FALSE(scanner.reports().contains("r1"));
  EXPECT_TRUE(scanner.reports().contains("new"));
}

TEST(ReplyWindow, AtMostEightRepliesInTenSeconds) {
  const rt::Instant start{};
  ReplyWindow window(start);
  int given = 0;
  // The calls at 0 to 7 s use up the eight replies, and the ninth, at 8 s, is refused.
  for (int i = 0; i < 9; ++i) given += window.allow(start + std::chrono::seconds(i)) ? 1 : 0;
  EXPECT_EQ(given, 8);
  // The window started at 0 s: at 10 s it starts again.
  EXPECT_TRUE(window.allow(start + 10s));
  // With the reply at 10 s these seven make eight. The count belongs to the window that began at
  // 10 s; a sliding one would still hold the replies given at 2 to 7 s and refuse most of these.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(window.allow(start + 11s));
  // This is 9 s into the second window, which is already used up.
  EXPECT_FALSE(window.allow(start + 19s));
}

}  // namespace
}  // namespace tessarin::engine::terminals
