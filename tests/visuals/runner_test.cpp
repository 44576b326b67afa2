// run_visual: the script limits, the return contract, the time budget on an
// injected clock, the memory cap, print capture, the seeded generator and
// the positions of failures.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "stepping_clock.hpp"
#include "visual_run.hpp"

namespace tessarin::visuals {
namespace {

using testing::error_of;
using testing::printed;

// A clock that moves 1 ms at every reading, so budgets pass without waiting.
struct SteppingClock {
  // elapsed() is read after a run has ended, so the run has to read this same object. Declare the
  // struct before the run and keep it alive until the last check.
  testing::SteppingClock clock;
  RunOptions options() const { return RunOptions{.clock = clock}; }
  std::chrono::milliseconds elapsed() const { return clock.elapsed(); }
};

// The budget text without its position. Where the budget runs out depends on the script, so a test
// either puts a known position in front of it or compares only the end of the error.
constexpr std::string_view budget_message =
    "the script ran past its time budget (an endless loop, or too much work per render; precompute data at the "
    "top level)";

TEST(VisualRunner, ScriptSizeLimitIsInclusive) {
  std::string head = "return ui.text 'x'\n";
  // head is 19 bytes, so 262,125 dashes fill the script up to the limit. They follow a newline and
  // form one Lua line comment, so the padding changes the size of the script but not what it
  // returns.
  std::string exact = head + std::string(max_script_bytes - head.size(), '-');
  exact.replace(head.size(), 2, "--");
  // Pins the limit as a number: a changed max_script_bytes fails here instead of quietly moving
  // the test along with it. 262,144 is 256 * 1024, the 256 KB of the refusal text.
  ASSERT_EQ(exact.size(), 262'144u);
  EXPECT_TRUE(run_visual(exact, 1, nullptr, nullptr, RunOptions{.clock = rt::system_clock()}).has_value());
  std::string over = exact + "-";
  auto refused = run_visual(over, 1, nullptr, nullptr, RunOptions{.clock = rt::system_clock()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the script is over 256 KB");
}

TEST(VisualRunner, ReturnContract) {
  struct Case {
    const char* script;
    const char* error;  // nullptr: accepted
  };
  // A last expression without `return` is accepted, even with a semicolon and a newline behind it.
  // In the refusals the type name is put into a fixed sentence, hence "a integer". 5 is named an
  // integer, while 2^70 is whole but beyond the 64-bit range and is named a number.
  const Case cases[] = {
      {"return function() return ui.column {} end", nullptr},
      {"return ui.text 'hello'", nullptr},
      {"ui.text 'bare expression'", nullptr},
      {"-- a comment first\nui.column { ui.text 'x' };\n", nullptr},
      {"local x = 1", "the script must end with `return function() return ui.column { ... } end` (or return a node)"},
      {"return 5", "the script returned a integer; return a view function or a ui node"},
      {"return 5.5", "the script returned a number; return a view function or a ui node"},
      {"return 2^70", "the script returned a number; return a view function or a ui node"},
      {"return 'text'", "the script returned a string; return a view function or a ui node"},
      {"return true", "the script returned a boolean; return a view function or a ui node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto report = run_visual(c.script, 1, nullptr, nullptr, RunOptions{.clock = rt::system_clock()});
    if (c.error) {
      // Stops the test on a script that was wrongly accepted, because error() may not be read from
      // a report that holds a value.
      ASSERT_FALSE(report.has_value());
      EXPECT_EQ(report.error(), c.error);
    } else {
      // gtest evaluates the streamed part only when the check fails, so error() is not read from
      // an accepted report.
      EXPECT_TRUE(report.has_value()) << report.error();
    }
  }
}

TEST(VisualRunner, EndlessLoopsEndWithTheBudgetText) {
  // Each script spends its time in a different place: plain bytecode, a second loop after pcall
  // has caught the first failure, a sort comparator, and the backtracking of find and gsub. The
  // subjects of the two patterns contain no 'b', so no match can succeed and the matcher has to
  // try the many ways of sharing 40 letters among the repeated items.
  const char* scripts[] = {
      "local n = 0\nwhile true do n = n + 1 end",
      "local function spin() while true do end end\nlocal ok = pcall(spin)\nwhile true do end",
      "local t = {}\nfor i = 1, 50 do t[i] = i end\ntable.sort(t, function(a, b) while true do end end)",
      "local s = ('a'):rep(40)\nlocal found = s:find(('a*'):rep(40) .. 'b')",
      "local s = ('a'):rep(40)\nlocal r = s:gsub(('a-'):rep(30) .. 'b', '')",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    // A new clock for each script, so elapsed() counts the readings of this run alone.
    SteppingClock clock;
    std::string error = error_of(std::string(script) + "\nreturn ui.column {}", clock.options());
    EXPECT_TRUE(error.starts_with("visual:")) << error;
    EXPECT_TRUE(error.ends_with(budget_message)) << error;
    // At 1 ms a reading this means at least 250 readings. It guards against a budget that ends
    // scripts too early.
    EXPECT_GE(clock.elapsed(), std::chrono::milliseconds(250));
  }
}

TEST(VisualRunner, TheBudgetRunsOnTheRealClockToo) {
  auto started = std::chrono::steady_clock::now();
  std::string error = error_of("while true do end");
  EXPECT_EQ(error, "visual:1: " + std::string(budget_message));
  // Only a lower bound is checked; an upper one would fail on a loaded machine.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
}

// After the refusals comes the opposite case: 760 kept strings of 64 KiB are about 47.5 MiB of
// live data, and 1500 more, about 94 MiB, are dropped one by one. Together they exceed the cap, so
// the script passes only if garbage is reclaimed before an allocation is refused. The appended
// number makes each string different.
TEST(VisualRunner, MemoryCapHoldsEvenWhenTheScriptCatchesIt) {
  // The second script catches the failure and returns a valid node, yet the run must still be
  // refused. The others cover steady growth and single large results: 2^40 bytes at once, about
  // 300 MB of 'ab' with separators, and two joined strings of 40 MiB each.
  const char* scripts[] = {
      "local t = {}\nwhile true do t[#t + 1] = {1, 2, 3, 4} end",
      "local ok = pcall(function() local t = {} while true do t[#t + 1] = ('x'):rep(65536) .. #t end end)\nreturn ui.text "
      "'survived'",
      "local s = string.rep('x', 2^40)",
      "local s = ('ab'):rep(1e8, ',')",
      "local t = {}\nfor i = 1, 40 do t[i] = string.rep('y', 2^20) end\nlocal big = table.concat(t) .. table.concat(t)",
  };
  // A clock that stands still: under a sanitizer filling 64 MB takes longer
  // than a budget, and only the memory cap is meant to end these.
  rt::SimClock still;
  RunOptions frozen{.clock = still};
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    EXPECT_EQ(error_of(script, frozen), "the script used more than 64 MB");
  }
  // Live data close to the cap survives much garbage made beside it.
  EXPECT_EQ(printed("local keep = {} for i = 1, 760 do keep[i] = string.rep('k', 65536) .. i end\n"
                    "for i = 1, 1500 do local g = string.rep('g', 65536) .. i end print(#keep)",
                    frozen),
            (std::vector<std::string>{"760"}));
  // An empty piece repeated without end is no work at all.
  EXPECT_EQ(printed("print(#string.rep('', 1e15))"), (std::vector<std::string>{"0"}));
}

TEST(VisualRunner, PatternsBehaveAsLuas) {
  const char* script = R"lua(
print(("hello world"):find("o w"), ("hello"):find("l+"), ("key = value"):match("(%w+)%s*=%s*(%w+)"))
print(("abc"):gsub("%w", "%0%0"), ("hello world"):gsub("o", {o = "0"}), ("x1y2"):gsub("%d", function(d) return d * 2 end))
local words = {} for w in ("one two  three"):gmatch("%a+") do words[#words + 1] = w end print(table.concat(words, "|"))
print(("THE (quick) fox"):find("%((%a+)%)"), ("f(a(b)c)"):match("%b()"), ("  trim  "):match("^%s*(.-)%s*$"))
print(("hello"):find("l", 1, true), ("a.b"):find(".", 1, true), ("abc"):match("()b()"), ("THE"):find("%f[%a]%a+"))
print(pcall(string.rep, "x", -1), select(2, pcall(string.find, "a", "[a")))
)lua";
  // Lua 5.1's own matcher is the oracle.
  auto expected = testing::plain_lua_printed(script);
  // One entry for each print of the script. Without this check an oracle that printed nothing
  // would agree with a run that printed nothing.
  ASSERT_EQ(expected.size(), 6u);
  EXPECT_EQ(printed(script), expected);
  // 300 optional items, each able to take one of the 300 letters, would nest a recursive matcher
  // about 300 levels deep. The refusal has its own text, apart from the time budget, and carries
  // the script line of the call.
  EXPECT_EQ(error_of("local s = ('a'):rep(300)\nlocal x = s:find(('a?'):rep(300))"), "visual:2: pattern too complex");
}

TEST(VisualRunner, PrintKeepsTwoHundredLinesOfDisplayText) {
  auto lines = printed("for i = 1, 250 do print(i) end");
  ASSERT_EQ(lines.size(), 200u);
  // Front and back together show that the first 200 lines are kept and the last 50 dropped, not
  // the other way round.
  EXPECT_EQ(lines.front(), "1");
  EXPECT_EQ(lines.back(), "200");
  EXPECT_EQ(printed("print(nil, true, 'text', 1/3, {}) print()"),
            (std::vector<std::string>{"\ttrue\ttext\t0.3333\ttable", ""}));
}

TEST(VisualRunner, GlobalsAreTheScriptsButLibrariesAreReadOnly) {
  // The global is written by the top level and again by the view function, so success shows that
  // both may change it and that the view sees the value 41 set before.
  auto report = run_visual("counter = 41\nreturn function() counter = counter + 1 return ui.text(counter) end", 1,
                           nullptr, nullptr, RunOptions{.clock = rt::system_clock()});
  EXPECT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(error_of("ui.extra = 1"), "visual:1: attempt to modify a readonly table");
  EXPECT_EQ(error_of("local x = 1\nmath.random = function() return 4 end"),
            "visual:2: attempt to modify a readonly table");
}

// Scripts get the same numbers for the same seed, whatever other runs do at the same time. A
// generator shared between runs would let the two threads disturb each other's sequence.
TEST(VisualRunner, RandomSequenceRepeatsAcrossRunsAndThreads) {
  const char* script = "local t = {} for i = 1, 5 do t[i] = math.random(1, 1000) end print(table.concat(t, ','), "
                       "math.random())";
  auto first = printed(script);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(printed(script), first);
  std::vector<std::string> a, b;
  // Each thread writes only its own vector, and both are joined before the vectors are read. An
  // empty result is tried again up to 20 times, but any printed line ends the loop, so a wrong
  // sequence is not hidden by a retry.
  std::thread ta([&] { for (int i = 0; i < 20 && a.empty(); ++i) a = printed(script); });
  std::thread tb([&] { for (int i = 0; i < 20 && b.empty(); ++i) b = printed(script); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, first);
  EXPECT_EQ(b, first);
  // Another seed, another sequence; reseeding inside the script restarts it.
  auto other = run_visual(std::string(script) + "\nreturn ui.column {}", 8, nullptr, nullptr, RunOptions{.clock = rt::system_clock()});
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->printed, first);
  EXPECT_EQ(printed("math.randomseed(7) local a = math.random() math.randomseed(7) print(a == math.random())"),
            (std::vector<std::string>{"true"}));
}

TEST(VisualRunner, FailurePositions) {
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"\n\n\n\n\n\n\n\n\n\n\nlocal s = ui.fmt('twelve')", "visual:12: expected number, got string"},
      {"local a = 1\nerror('boom')", "visual:2: boom"},
      {"error('plain', 0)", "plain"},
      {"error('visual:9: given', 0)", "visual:9: given"},
      {"local x = 1\nlocal s = string.rep()", "visual:2: bad argument #1 to 'rep' (string expected, got no value)"},
      {"local m = ui.map(5, print)", "ui:"},
      {"error({})", "(error object is a table value)"},
      {"local t = nil\nlocal v = t.x", "visual:2: attempt to index local 't' (a nil value)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::string error = error_of(c.script);
    // Only the start is compared, so a case may fix just the part that matters, such as "ui:" for
    // the ui.map failure.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

TEST(VisualRunner, FindAssetNamesWhatThereIs) {
  // An empty table and a null one must give the same message.
  auto empty = std::make_shared<const std::map<std::string, AssetBytes, std::less<>>>();
  EXPECT_EQ(find_asset(empty, "a.png").error(), "no asset named 'a.png' (pass files in show_visual's assets)");
  EXPECT_EQ(find_asset(nullptr, "a.png").error(), "no asset named 'a.png' (pass files in show_visual's assets)");
  auto bytes = std::make_shared<const std::string>("PNG");
  // The names go in as b, a and come out as a, b, because the map is ordered. "A.png" is not found
  // beside "a.png": the lookup is case-sensitive.
  auto two = std::make_shared<const std::map<std::string, AssetBytes, std::less<>>>(
      std::map<std::string, AssetBytes, std::less<>>{{"b.png", bytes}, {"a.png", bytes}});
  EXPECT_EQ(find_asset(two, "A.png").error(), "no asset named 'A.png' (this visual has a.png, b.png)");
  auto found = find_asset(two, "b.png");
  ASSERT_TRUE(found.has_value());
  // Compares pointers, not contents: the asset found is the stored buffer itself and not a copy.
  EXPECT_EQ(found->get(), bytes.get());
}

TEST(VisualRunner, EscapeAttemptsAreRefusedAndLeaveNothingBehind) {
  const char* attempts[] = {
      "io.open('/etc/passwd')",
      "os.execute('true')",
      "require('os')",
      "loadstring('return 1')()",
      "load(function() return nil end)",
      "dofile('/etc/passwd')",
      "loadfile('/etc/passwd')",
      "string.dump(print)",
      "getfenv(1).x = 1",
      "setfenv(1, {})",
      "debug.getinfo(1)",
      "newproxy(true)",
      "gcinfo()",
      "module('x')",
      "package.loaded.os = 1",
      "coroutine.create(print)",
      "collectgarbage('collect')",
      "collectgarbage('stop')",
      "getmetatable('').__index.upper = nil",
      "rawset(string, 'upper', nil)",
      "rawset(_G, 'print', nil)",
      "_G.print = nil",
      "string.upper = nil",
      "table.insert(math, 1)",
      "table.sort(ui, print)",
      "setmetatable(ui, {})",
      "setmetatable(_G, nil)",
      "table.clear(string)",
      "getmetatable(ui).__newindex = nil",
  };
  for (const char* attempt : attempts) {
    SCOPED_TRACE(attempt);
    std::string error = error_of(std::string(attempt) + "\nreturn ui.column {}");
    EXPECT_TRUE(error.starts_with("visual:1:")) << error;
    // A new run after each attempt checks that the libraries are as before, so no change reaches a
    // later script. It also shows that collectgarbage('count') works although 'collect' and 'stop'
    // are refused.
    auto after = printed("print(type(print), ('a'):upper(), type(string.upper), collectgarbage('count') > 0, "
                         "next(math) ~= nil, ui.text('x').__kind)");
    EXPECT_EQ(after, (std::vector<std::string>{"function\tA\tfunction\ttrue\ttrue\ttext"}));
  }
  EXPECT_TRUE(error_of("\x1bLua\x51\x00\x01\x04").starts_with("visual:1:"));
}

TEST(VisualRunner, LuauLibraryAdditions) {
  auto lines = printed(R"(
print(bit32.band(0xFF, 0x0F), bit32.bor(1, 2, 4), bit32.bxor(5, 1), bit32.lshift(1, 31), bit32.rshift(-1, 28),
  bit32.arshift(-16, 2), bit32.extract(0xABCD, 4, 8), bit32.bnot(0), bit32.countlz(1))
print(utf8.char(72, 233, 0x1F600), utf8.len("h\195\169"), utf8.codepoint("\195\169"), utf8.len("\255"))
local cps = {} for _, c in utf8.codes("a\195\169") do cps[#cps + 1] = c end print(table.concat(cps, ","))
print(table.find({5, 6, 7}, 6), table.find({5}, 9), #table.create(3, 0), table.pack(1, nil, 3).n, table.unpack({1, 2}))
local c = table.clone({1, 2, x = 3}) print(c[2], c.x)
local f = table.freeze({1}) print(table.isfrozen(f), pcall(rawset, f, 1, 2))
local m = table.move({1, 2, 3}, 1, 3, 2) print(table.concat(m, ","))
print(math.clamp(5, 0, 3), math.sign(-2), math.round(2.5), math.round(-2.5), math.log(8, 2), math.log(100, 10))
print(math.noise(1, 2, 3), math.abs(math.noise(0.5, 0.25)) <= 1, math.noise(1e300, -1e300), math.noise(0/0))
math.randomseed(1e300) math.randomseed(0/0) print((pcall(math.random, -2^53, 2^53)), bit32.lshift(1, -2^62), bit32.rshift(8, 1e300))
print(pcall(bit32.extract, 1, 2^62, 2^62), pcall(table.move, {1}, -2^62, 2^62, 1))
print(string.format("%s %s %5.1f %d", true, nil, 2.25, 7), ("%s"):format({}) ~= nil)
print(table.concat(("a,b,,c"):split(","), "|"), #("abc"):split(""), typeof(1), rawlen({1, 2}), rawlen("abc"))
)");
  // Some results by hand: extract(0xABCD, 4, 8) shifts to 0xABC and keeps the low 8 bits, 0xBC =
  // 188. round takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3. utf8.len of a bad
  // byte gives nil, printed as nothing, and the position 1. Infinite, NaN or huge arguments must
  // end in a plain value or a catchable error. A pcall that is not the last argument contributes
  // only its first result.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "15\t7\t4\t2147483648\t15\t4294967292\t188\t4294967295\t31",
                       "H\xC3\xA9\xF0\x9F\x98\x80\t2\t233\t\t1",
                       "97,233",
                       "2\t\t3\t3\t1\t2",
                       "2\t3",
                       "true\tfalse\tvisual:8: attempt to modify a readonly table",
                       "1,1,2,3",
                       "3\t-1\t3\t-3\t3\t2",
                       "0\ttrue\t0\t0",
                       "false\t0\t0",
                       "false\tfalse\tbad argument #3 to '?' (too many elements to move)",
                       "true nil   2.2 7\ttrue",
                       "a|b||c\t3\tnumber\t2\t3",
                   }));
}

}  // namespace
}  // namespace tessarin::visuals
