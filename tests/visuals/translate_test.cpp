// The front end: Luau programs against hand-written Lua 5.1 twins, the
// evaluation order of the lowerings, and true line numbers in errors.
#include <gtest/gtest.h>

#include "support/required_program.hpp"
#include "visual_run.hpp"
#include "visuals/front_end/translate.hpp"

namespace tessarin::visuals {
namespace {

using testing::error_of;
using testing::lua51_printed;
using testing::plain_lua_printed;
using testing::printed;

// One program written twice: luau goes through the translation, and lua51 spells out the same
// behaviour in plain Lua 5.1. The name labels a failure.
struct Twin {
  const char* name;
  const char* luau;
  const char* lua51;
};

// Each twin writes out what its construct means, or just the result where that is clearer. Floor
// division rounds down, so -7 // 2 is -4, and it binds like multiplication: 2 + 9 // 2 * 3 is 2 +
// 4 * 3 = 14. In the case that redeclares x, the condition must read the outer x, which is 5;
// declaring the new x first would compare nil with 3. The long string twin uses quotes because Lua
// 5.1 refuses a nested [[ in a plain long string.
const Twin twins[] = {
    {"compound assignment",
     "local x = 10 x += 5 x -= 3 x *= 2 x /= 4 x ^= 2 x %= 7 local s = 'a' s ..= 'b' s ..= 1 "
     "local y = 17 y //= 5 print(x, s, y)",
     "local x = 10 x = x + 5 x = x - 3 x = x * 2 x = x / 4 x = x ^ 2 x = x % 7 local s = 'a' s = s .. 'b' "
     "s = s .. 1 local y = 17 y = math.floor(y / 5) print(x, s, y)"},
    {"floor division", "print(7 // 2, -7 // 2, 7.5 // 2, 2 + 9 // 2 * 3)",
     "print(math.floor(7 / 2), math.floor(-7 / 2), math.floor(7.5 / 2), 2 + math.floor(9 / 2) * 3)"},
    {"fields and indexes",
     "local t = {a = {1, 2}, n = 0} t.n += 1 t.a[2] *= 10 t['n'] += 1 print(t.n, t.a[2])",
     "local t = {a = {1, 2}, n = 0} t.n = t.n + 1 t.a[2] = t.a[2] * 10 t['n'] = t['n'] + 1 print(t.n, t.a[2])"},
    {"if expressions",
     "local function f(n) return if n > 0 then 'pos' elseif n < 0 then 'neg' else 'zero' end "
     "local a = if true then 1 else 2 local b b = if false then 1 else nil "
     "print(f(3), f(-1), f(0), a, b, 1 + if a == 1 then 10 else 20)",
     "local function f(n) if n > 0 then return 'pos' elseif n < 0 then return 'neg' else return 'zero' end end "
     "local a = 1 local b = nil print(f(3), f(-1), f(0), a, b, 11)"},
    {"interpolation", "local n, t = 3, {x = 'y'} print(`n={n} t.x={t.x} sum={n + 1}`, `plain`, `{n}{n}`)",
     "local n, t = 3, {x = 'y'} print('n=3 t.x=y sum=4', 'plain', '33')"},
    {"escapes and numbers", "print('\\x41\\u{48}\\u{e9}', 'a\\z\n    b', 0b1010, 1_000_000, 0xFF_FF, 1e2)",
     "print('AH\\195\\169', 'ab', 10, 1000000, 65535, 100)"},
    {"types dropped",
     "type Point = {x: number, y: number}\nexport type List<T> = {T}\n"
     "local function add<T>(a: number, b: number?): number return a + (b or 0) end\n"
     "local p: Point = {x = 1, y = 2}\nlocal n = (p.x :: any) :: number\n"
     "local f = function(...: number): (number, string) return select('#', ...), 'n' end\n"
     "print(add(1, 2), n, f(1, 2, 3))",
     "local function add(a, b) return a + (b or 0) end local p = {x = 1, y = 2} local n = p.x "
     "local f = function(...) return select('#', ...), 'n' end print(add(1, 2), n, f(1, 2, 3))"},
    {"generalised iteration",
     "local t = {10, 20, 30} local s = 0 for i, v in t do s += i * v end local names = 0 for k in math do names += 1 end "
     "for _, v in ipairs(t) do s += v end print(s, names > 20)",
     "local t = {10, 20, 30} local s = 0 for i, v in pairs(t) do s = s + i * v end "
     "for _, v in ipairs(t) do s = s + v end print(s, true)"},
    {"long strings keep nested brackets", "local s = [[a [[b c]] print(s, #s, [==[x]=]y]=]==], [=[\nz]]=])",
     "local s = 'a [[b c' print(s, #s, 'x]=]y]=', 'z]')"},
    {"if expression reading the name it declares",
     "local x = 5 do local x = if x > 3 then 'big' else 'small' print(x) end local y = 1 y = if y == 1 then y + 1 else y print(x, y)",
     "local x = 5 do local x = 'big' print(x) end local y = 2 print(x, y)"},
    {"continue in a function inside a loop",
     "for i = 1, 2 do local f = function() for j = 1, 3 do if j == 2 then continue end print(i, j) end end f() end",
     "for i = 1, 2 do local f = function() for j = 1, 3 do if j ~= 2 then print(i, j) end end end f() end"},
    {"attributes and methods",
     "@native function sq(v: number) return v * v end\nlocal o = {n = 2}\nfunction o:get(): number return self.n end\n"
     "o.n += o:get() print(sq(3), o:get(), ('%d'):format(o.n), #`abc`)",
     "function sq(v) return v * v end local o = {n = 2} function o:get() return self.n end o.n = o.n + o:get() "
     "print(sq(3), o:get(), ('%d'):format(o.n), 3)"},
    {"type and continue as names", "local type = type local continue = 3 print(type(continue), continue)",
     "print('number', 3)"},
};

// Both sides are run and their printed lines compared, so the translated text itself may change
// freely as long as the behaviour stays the same.
TEST(VisualTranslate, LuauProgramsPrintWhatTheirLuaTwinsPrint) {
  for (const auto& twin : twins) {
    SCOPED_TRACE(twin.name);
    auto expected = plain_lua_printed(twin.lua51);
    // Stops here when the twin printed nothing, because the next line reads its first entry.
    ASSERT_FALSE(expected.empty());
    // A twin that fails by itself would otherwise pass whenever the Luau program failed with the
    // same message.
    EXPECT_FALSE(expected[0].starts_with("error:")) << expected[0];
    EXPECT_EQ(printed(twin.luau), expected);
  }
}

// The constructs the translation rewrites, where a script's own names or a
// `continue` meet the code it writes, against twins run by the real lua5.1.
const Twin rewritten_twins[] = {
    {"repeat whose continue runs: until sees the locals before it",
     "local n, out = 0, {}\nrepeat\n  n += 1\n  local done = n >= 4\n  if n == 2 then continue end\n"
     "  out[#out + 1] = n\nuntil done\nprint(table.concat(out, ' '), n)",
     "local n, out = 0, {}\nrepeat\n  n = n + 1\n  local done = n >= 4\n  if n ~= 2 then out[#out + 1] = n end\n"
     "until done\nprint(table.concat(out, ' '), n)"},
    {"repeat whose continue never runs",
     "local n = 0\nrepeat\n  local i = n + 1\n  n = i\n  if i > 100 then continue end\n  local later = i * 2\n"
     "until i >= 3\nprint(n)",
     "local n = 0\nrepeat\n  local i = n + 1\n  n = i\n  local later = i * 2\nuntil i >= 3\nprint(n)"},
    {"repeat with break before and after its continue",
     "local n, out = 0, {}\nrepeat\n  n += 1\n  local x = n\n  if x > 9 then break end\n  if x % 2 == 0 then continue end\n"
     "  if x == 5 then break end\n  out[#out + 1] = x\nuntil x >= 8\nprint(table.concat(out, ' '), n)",
     "local n, out = 0, {}\nrepeat\n  n = n + 1\n  local x = n\n  if x > 9 then break end\n  if x == 5 then break end\n"
     "  if x % 2 ~= 0 then out[#out + 1] = x end\nuntil x >= 8\nprint(table.concat(out, ' '), n)"},
    {"nested repeats each with a continue",
     "local out = {}\nlocal i = 0\nrepeat\n  i += 1\n  local j = 0\n  repeat\n    j += 1\n    local stop = j >= 2\n"
     "    if i == j then continue end\n    out[#out + 1] = i .. j\n  until stop\n  local again = i < 3\n"
     "  if i == 2 then continue end\nuntil not again\nprint(table.concat(out, ' '))",
     "local out = {}\nlocal i = 0\nrepeat\n  i = i + 1\n  local j = 0\n  repeat\n    j = j + 1\n    local stop = j >= 2\n"
     "    if i ~= j then out[#out + 1] = i .. j end\n  until stop\n  local again = i < 3\n"
     "until not again\nprint(table.concat(out, ' '))"},
    {"the script's globals and locals of the helpers' own names",
     "local next, pairs, tostring, math = nil, nil, nil, nil\nfloor = 1\nlocal t = {a = 1}\n"
     "for k, v in t do print(k, v, `{k}={v}`, 7 // 2) end\nlocal s = 0\nfor _, v in {5} do s += v end\nprint(s)",
     "local t = {a = 1}\nfor k, v in _G.pairs(t) do print(k, v, k .. '=' .. v, 3) end\nprint(5)"},
    {"names spelled like the translation's own are the script's",
     "local __lx_iter, __lx_o, __lx_k, __lx__o = 'i', 'o', 'k', '2'\n__lx_idiv = 'global'\n"
     "local t = {__lx_o = 1, n = 9}\nt.__lx_o += 4\nt['n'] //= 2\n"
     "for k, v in {10} do print(k, v, `{__lx_iter}{__lx_o}{__lx_k}{__lx__o}`, __lx_idiv, 9 // 2) end\n"
     "local __lx_b0 = 0\nfor i = 1, 3 do if i == 2 then continue end __lx_b0 += i end\n"
     "print(t.__lx_o, t.n, __lx_b0, select('#', ...))",
     "local __lx_iter, __lx_o, __lx_k, __lx__o = 'i', 'o', 'k', '2'\n__lx_idiv = 'global'\n"
     "local t = {__lx_o = 1, n = 9}\nt.__lx_o = t.__lx_o + 4\nt['n'] = math.floor(t['n'] / 2)\n"
     "for k, v in pairs({10}) do print(k, v, __lx_iter .. __lx_o .. __lx_k .. __lx__o, __lx_idiv, 4) end\n"
     "local __lx_b0 = 0\nfor i = 1, 3 do if i ~= 2 then __lx_b0 = __lx_b0 + i end end\n"
     "print(t.__lx_o, t.n, __lx_b0, select('#', ...))"},
    {"no table the script reaches holds the helpers, and its globals of their names change nothing",
     "local seen = 0\nfor k in pairs(_G) do if type(k) == 'string' and k:find('__lx', 1, true) then seen += 1 end end\n"
     "print(seen, rawget(_G, '__lx_iter') == nil, _G.__lx_idiv == nil, __lx_tostring == nil)\n"
     "__lx_iter, __lx_idiv, __lx_tostring = error, error, error\n"
     "local s = 0\nfor _, v in {5, 6} do s += v // 2 end\nprint(s, `{s}!`)",
     "local seen = 0\nfor k in pairs(_G) do if type(k) == 'string' and k:find('__lx', 1, true) then seen = seen + 1 end end\n"
     "print(seen, rawget(_G, '__lx_iter') == nil, _G.__lx_idiv == nil, __lx_tostring == nil)\n"
     "print(5, '5!')"},
    {"an escaped brace in an interpolated string", "local x = 2\nprint(`\\{x} {x} \\{{x}}`)",
     "print('{x} 2 {2}')"},
};

// In Lua the condition after until can see the locals of the loop body, so a continue has to skip
// the rest of the body yet leave the earlier locals in view. In the first case n = 2 is skipped,
// done is still read, and the output is 1 3 4. The nested case gives 12 21 31 32: each continue
// goes to the condition of its own loop.
TEST(VisualTranslate, RewrittenConstructsPrintWhatTheirTwinsPrintUnderLua51) {
  // The twins below are run by the separate lua5.1 program, so its presence is checked before the
  // first one.
  NEED_INSTALLED(test::missing_program("lua5.1"));
  // The name cases hide or replace what the rewritten code might lean on. With pairs, next,
  // tostring and math set to nil, iteration, interpolation and 7 // 2 must still work. A script
  // may use names starting with __lx for its own variables and fields, and must not find the
  // helpers in _G. Setting such globals to error changes nothing: 5 // 2 + 6 // 2 is still 2 + 3 =
  // 5.
  for (const auto& twin : rewritten_twins) {
    SCOPED_TRACE(twin.name);
    auto expected = lua51_printed(twin.lua51);
    ASSERT_FALSE(expected.empty());
    EXPECT_FALSE(expected[0].starts_with("error:")) << expected[0];
    // The whole list of lines is compared, so an extra or missing round of a loop fails as well as
    // a wrong value.
    EXPECT_EQ(printed(twin.luau), expected);
  }
}

// What the translation cannot write as Lua 5.1 is refused on the script's line.
TEST(VisualTranslate, RefusalsNameTheScriptLine) {
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"local x = 1\nprint(`{{x}}`)",
       "visual:2: double braces are not permitted within interpolated strings; did you mean '\\{'?"},
      {"local x = 1\nprint(`a {x} {{x}}`)",
       "visual:2: double braces are not permitted within interpolated strings; did you mean '\\{'?"},
      {"local n = 0\nrepeat\n  n += 1\n  if n == 1 then continue end\n  local late = n > 2\nuntil late",
       "visual:6: local 'late' used in the repeat..until condition is undefined because the continue statement on "
       "line 4 jumps over it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The full message is compared, as it is the text that tells a script's author what to change.
    EXPECT_EQ(error_of(c.script), c.error);
  }
  // Names that only start alike, and fields read after a continue, are the script's.
  EXPECT_EQ(printed("local __lx = 1 local _lx_iter = 2 print(__lx + _lx_iter)"), (std::vector<std::string>{"3"}));
  // The condition reads the field late of t, not the local declared after the continue, so
  // refusing by name alone would reject a valid script.
  EXPECT_EQ(printed("local t = {late = true}\nrepeat\n  if false then continue end\n  local late = 1\nuntil t.late\nprint('ok')"),
            (std::vector<std::string>{"ok"}));
}

// A compound assignment names its target once but both reads and writes it. Plain repetition of
// the target would call the functions in it twice.
TEST(VisualTranslate, CompoundAssignmentEvaluatesTargetAndValueOnceInOrder) {
  auto lines = printed(R"(
local log = {}
local a = {b = {}}
local function c() log[#log + 1] = "c" return "k" end
local function f() log[#log + 1] = "f" return 2 end
a.b.k = 40
a.b[c()] += f()
local calls = 0
local function obj() calls += 1 return a end
obj().b.k //= 3
print(table.concat(log, ","), a.b.k, calls)
)");
  // The key function runs before the value function, once each, giving "c,f". The field goes from
  // 40 to 40 + 2 = 42, then to 42 // 3 = 14. A second evaluation of obj() would make the last
  // number 2.
  EXPECT_EQ(lines, (std::vector<std::string>{"c,f\t14\t1"}));
}

// A continue must end only the current round of its own loop, while a break in the same body must
// still leave that loop. The script mixes both in while, numeric for, generic for and repeat
// loops.
TEST(VisualTranslate, ContinueInEveryLoopNestedAndBesideBreak) {
  auto lines = printed(R"(
local out = {}
local i = 0
while i < 6 do
  i += 1
  if i % 2 == 0 then continue end
  if i == 5 then break end
  out[#out + 1] = "w" .. i
end
for j = 1, 5 do
  if j == 2 then continue end
  for k = 1, 3 do
    if k == 2 then continue end
    if k == 3 and j == 4 then break end
    out[#out + 1] = j .. ":" .. k
  end
  if j == 4 then break end
end
for _, v in ipairs({"a", "b", "c"}) do
  if v == "b" then continue end
  out[#out + 1] = v
end
local n = 0
repeat
  n += 1
  if n == 2 then continue end
  out[#out + 1] = "r" .. n
until n >= 3
print(table.concat(out, " "))
)");
  // The while loop skips 2 and 4 and breaks at 5. In the for loops j = 2 is skipped, k = 2 is
  // skipped in each round, and j = 4 gives only 4:1: its inner break leaves the k loop, and the
  // second break then stops j before 5. The repeat loop skips 2 but still tests its condition, so
  // it goes on to 3.
  EXPECT_EQ(lines, (std::vector<std::string>{"w1 w3 1:1 1:3 3:1 3:3 4:1 a c r1 r3"}));
}

// An if expression on the right of and / or may be evaluated only when the left side calls for it.
// Moving it to a statement ahead of the whole expression would run its calls too early or without
// need.
TEST(VisualTranslate, IfExpressionsInsideAndOrKeepShortCircuits) {
  auto lines = printed(R"(
local calls = 0
local function hit(v) calls += 1 return v end
local a = false or if hit(true) then "x" else hit("y")
local b = nil and if hit(true) then 1 else 2
local c = (if false then nil else false) or "fallback"
local d = hit(1) == 1 and if calls > 5 then "many" else "few"
print(a, b, c, d, calls)
)");
  // The count shows which calls ran: one for a, none for b because its left side is nil, and one
  // for d, so calls is 2. Being 2, it is not above 5, which makes d "few". The empty field is b,
  // since nil prints as nothing.
  EXPECT_EQ(lines, (std::vector<std::string>{"x\t\tfallback\tfew\t2"}));
}

TEST(VisualTranslate, InterpolationWithNestedBracesAndQuotes) {
  // Finding the end of an embedded expression takes more than looking for the next closing brace:
  // tables, an inner interpolated string and a quoted brace all come before it. The parentheses
  // around the table with t[1] keep two opening braces from meeting, which would be refused. The
  // escaped brace starts plain text, so its closing brace is printed too.
  auto lines = printed(R"(
local t = {1, 2, 3}
print(`count {#{1, 2, {3}}} first {({t[1]})[1]} {`inner {t[2]}`} \{literal} {"a" .. "}"}`)
)");
  EXPECT_EQ(lines, (std::vector<std::string>{"count 3 first 1 inner 2 {literal} a}"}));
}

// These scripts shift lines in ways a translation could lose: long comments and strings, a \z
// escape over line breaks, a dropped type, and a rewritten continue or floor division before the
// failing line.
TEST(VisualTranslate, ErrorsNameTheScriptLine) {
  struct Case {
    const char* script;
    const char* prefix;
  };
  const Case cases[] = {
      {"local a = 1\nlocal b = nil + 1\n", "visual:2:"},
      {"--[[ a long\ncomment\n]] local s = [[\ntwo\nlines]]\nlocal x = {} .. 1", "visual:6:"},
      {"local s = 'a\\z\n\n   b'\nerror('boom')", "visual:4: boom"},
      {"local x = if true then 1 else 2\nlocal y: number = 3\nx += y\nlocal z = x.field.deeper", "visual:4:"},
      {"local function f()\n  for i = 1, 2 do\n    if i == 2 then continue end\n  end\n  return nil < 1\nend\nf()",
       "visual:5:"},
      {"local a = 1\nlocal b = = 2", "visual:2:"},
      {"local s = `open {1}\nlocal t = 2", "visual:1:"},
      {"\n\nlocal a = [[never closed", "visual:3:"},
      {"x = 1\ncontinue\n", "visual:2: continue statement must be inside a loop"},
      {"local a = 7\nlocal b = a // nil", "visual:2: attempt to perform arithmetic on a nil value"},
      {"local function f() return 4 end\nlocal a = f[[\n]] // 2\nerror('three')", "visual:4: three"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Only the start is compared, which leaves the wording open where a case lists just a line.
    // The script is run a second time only to show the message on failure.
    EXPECT_TRUE(error_of(c.script).starts_with(c.prefix)) << error_of(c.script);
  }
}

TEST(VisualTranslate, TranslationKeepsLinesAndRefusesDeepNesting) {
  auto text = translate("local a = 1\n\nlocal b: number = if a then 2 else 3\nb += 1\n");
  ASSERT_TRUE(text.has_value());
  // The source has four line breaks, the last one at its very end. The three between its lines
  // must remain, the blank line included, or later errors would point to the wrong place.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 3);

  // A parser that calls itself for each parenthesis would use up the native stack on input like
  // this, so depth has to end in an ordinary error.
  std::string deep = "return " + std::string(100000, '(') + "1" + std::string(100000, ')');
  auto refused = translate(deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("too many syntax levels"), std::string::npos);
  std::string blocks;
  for (int i = 0; i < 50000; ++i) blocks += "do ";
  // Block nesting needs a bound just as expressions do. These blocks are also never closed, so the
  // test asks only for a refusal and not for a particular message.
  EXPECT_FALSE(translate(blocks).has_value());
}

TEST(VisualTranslate, BytecodeIsASyntaxError) {
  std::string chunk = "\x1bLua\x51";
  // The zeros are added by count because a plain literal would end at its first zero and append
  // nothing.
  chunk += std::string(20, '\0');
  EXPECT_TRUE(error_of(chunk).starts_with("visual:1:")) << error_of(chunk);
}

}  // namespace
}  // namespace tessarin::visuals
