// Lua patterns for string.find, match, gmatch and gsub, with a step check:
// Lua 5.1's own matcher runs inside C, where the count hook never fires, so a
// backtracking pattern could hold the thread for hours, and its recursion has
// no depth limit. This one counts its steps against the running budget and
// nests no deeper than 200 pattern items.
//
// Lua errors jump over these frames, so they hold no C++ objects.
#include "visuals/runner/patterns.hpp"

#include <cctype>
#include <cstring>

#include <lua.hpp>

#include "visuals/runner/context.hpp"

namespace tessarin::visuals {
namespace {

// Slots in MatchState::capture. start_capture refuses to open one more, so no index can run past
// the array.
constexpr int max_captures = 32;
constexpr int max_depth = 200;
// These two negative values stand in for a capture's length: still open, or a `()` that records
// only a place in the subject. Real lengths are zero or more, so they can't clash.
constexpr long capture_unfinished = -1;
constexpr long capture_position = -2;
constexpr char escape = '%';
constexpr const char* specials = "^$*+?.([%-";

// State shared by all the mutually recursive functions below. The pointers borrow from Lua
// strings, which must stay reachable (stack or upvalue) while matching runs. `level` counts the
// captures opened so far and `depth` the nested match() calls; callers reset both before each
// attempt at a new start.
struct MatchState {
  const char* src_init;
  const char* src_end;
  const char* pat_end;
  lua_State* L;
  int depth;
  int level;
  struct {
    const char* init;
    long len;
  } capture[max_captures];
};

const char* match(MatchState* ms, const char* s, const char* p);

// Turns the digit character of a back-reference into a capture index: '1' gives 0. `%0`, a capture
// not yet opened and one still open all raise an error.
int check_capture(MatchState* ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms->level || ms->capture[l].len == capture_unfinished) {
    return luaL_error(ms->L, "invalid capture index");
  }
  return l;
}

// Searches from the newest capture down, so `)` closes the innermost open one. In `((a)b)` the
// first `)` finds index 1 open; at the second, index 1 has a length and index 0 is taken.
int capture_to_close(MatchState* ms) {
  int level = ms->level;
  for (level--; level >= 0; level--) {
    if (ms->capture[level].len == capture_unfinished) return level;
  }
  return luaL_error(ms->L, "invalid pattern capture");
}

// Returns the position just past one single-character item (a plain byte, `%x` or a `[set]`),
// which is where a repetition mark would stand.
const char* class_end(MatchState* ms, const char* p) {
  if (*p++ == escape) {
    if (p == ms->pat_end) luaL_error(ms->L, "malformed pattern (ends with '%%')");
    return p + 1;
  }
  if (*(p - 1) == '[') {
    if (p < ms->pat_end && *p == '^') p++;
    // The body runs before the test for ']', so a ']' in first place is a member: `[]a]` is one
    // set holding ']' and 'a'. Reaching the pattern's end loops back once more to raise the error.
    do {
      if (p == ms->pat_end) luaL_error(ms->L, "malformed pattern (missing ']')");
      if (*(p++) == escape && p < ms->pat_end) p++;
    } while (p == ms->pat_end || *p != ']');
    return p + 1;
  }
  return p;
}

bool single_class(int c, int cl) {
  bool res;
  switch (std::tolower(cl)) {
    case 'a': res = std::isalpha(c); break;
    case 'c': res = std::iscntrl(c); break;
    case 'd': res = std::isdigit(c); break;
    case 'l': res = std::islower(c); break;
    case 'p': res = std::ispunct(c); break;
    case 's': res = std::isspace(c); break;
    case 'u': res = std::isupper(c); break;
    case 'w': res = std::isalnum(c); break;
    case 'x': res = std::isxdigit(c); break;
    case 'z': res = (c == 0); break;
    // Not a class letter: an escaped byte such as `%.` stands for itself.
    default: return cl == c;
  }
  // An upper-case letter negates its class, so `%D` on '7' computes true and returns false.
  return std::islower(cl) ? res : !res;
}

// `p` points at the '[' and `ec` at the closing ']'. `sig` is the answer for a byte found in the
// set; `^` flips it. For 'b' in `[^a-c]` the range contains it, so the result is false.
bool match_set(int c, const char* p, const char* ec) {
  bool sig = true;
  if (*(p + 1) == '^') {
    sig = false;
    p++;
  }
  // A '-' makes a range only with a byte after it inside the set; in `[a-]` the bound check fails
  // and '-' is an ordinary member.
  while (++p < ec) {
    if (*p == escape) {
      p++;
      if (single_class(c, static_cast<unsigned char>(*p))) return sig;
    } else if (*(p + 1) == '-' && p + 2 < ec) {
      p += 2;
      if (static_cast<unsigned char>(*(p - 2)) <= c && c <= static_cast<unsigned char>(*p)) return sig;
    } else if (static_cast<unsigned char>(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

bool single_match(int c, const char* p, const char* ep) {
  switch (*p) {
    case '.': return true;
    case escape: return single_class(c, static_cast<unsigned char>(*(p + 1)));
    case '[': return match_set(c, p, ep - 1);
    default: return static_cast<unsigned char>(*p) == c;
  }
}

void step(MatchState* ms) { check_budget(ms->L); }

// Handles `%bxy`, with `p` at the two delimiters. `cont` is the nesting count: for `%b()` on
// "(a(b)c)d" it goes 1, 2, 1, 0 and the result points at 'd'. The closing byte is tested first, so
// equal delimiters end at the second one instead of nesting forever.
const char* match_balance(MatchState* ms, const char* s, const char* p) {
  if (p + 1 >= ms->pat_end) luaL_error(ms->L, "unbalanced pattern");
  if (s >= ms->src_end || *s != *p) return nullptr;
  int b = *p, e = *(p + 1), cont = 1;
  while (++s < ms->src_end) {
    step(ms);
    if (*s == e) {
      if (--cont == 0) return s + 1;
    } else if (*s == b) {
      cont++;
    }
  }
  return nullptr;
}

// Greedy repetition: takes as many bytes as fit, then gives them back one at a time until the rest
// of the pattern matches. `a*ab` on "aaab" counts i = 3, fails, and succeeds at i = 2. Zero
// repeats are tried too; for `+` the caller has already consumed one byte.
const char* max_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
  long i = 0;
  while (s + i < ms->src_end && single_match(static_cast<unsigned char>(s[i]), p, ep)) i++;
  while (i >= 0) {
    step(ms);
    const char* res = match(ms, s + i, ep + 1);
    if (res) return res;
    i--;
  }
  return nullptr;
}

// Lazy repetition: tries the rest of the pattern first and consumes another byte only when that
// fails.
const char* min_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
  for (;;) {
    step(ms);
    const char* res = match(ms, s, ep + 1);
    if (res) return res;
    if (s < ms->src_end && single_match(static_cast<unsigned char>(*s), p, ep)) {
      s++;
    } else {
      return nullptr;
    }
  }
}

const char* start_capture(MatchState* ms, const char* s, const char* p, long what) {
  if (ms->level >= max_captures) luaL_error(ms->L, "too many captures");
  ms->capture[ms->level].init = s;
  ms->capture[ms->level].len = what;
  ms->level++;
  const char* res = match(ms, s, p);
  // A failed attempt must take back its capture, or the next alternative tried by a caller would
  // see a stale one. end_capture reopens its capture for the same reason.
  if (!res) ms->level--;
  return res;
}

const char* end_capture(MatchState* ms, const char* s, const char* p) {
  int l = capture_to_close(ms);
  ms->capture[l].len = s - ms->capture[l].init;
  const char* res = match(ms, s, p);
  if (!res) ms->capture[l].len = capture_unfinished;
  return res;
}

const char* match_capture(MatchState* ms, const char* s, int l) {
  l = check_capture(ms, l);
  auto len = static_cast<std::size_t>(ms->capture[l].len);
  // A position capture's length of -2 becomes a huge unsigned number here, so a back-reference to
  // one never matches.
  if (static_cast<std::size_t>(ms->src_end - s) >= len && std::memcmp(ms->capture[l].init, s, len) == 0) {
    return s + len;
  }
  return nullptr;
}

// Returns the end of the match of `p` at `s`, or null. Plain items advance in the loop and cost no
// depth; captures and repetitions recurse, because they need to undo or retry when the rest fails.
const char* match(MatchState* ms, const char* s, const char* p) {
  if (++ms->depth > max_depth) luaL_error(ms->L, "pattern too complex");
  const char* result = nullptr;
  for (;;) {
    step(ms);
    if (p == ms->pat_end) {
      result = s;
      break;
    }
    if (*p == '(') {
      result = *(p + 1) == ')' ? start_capture(ms, s, p + 2, capture_position)
                               : start_capture(ms, s, p + 1, capture_unfinished);
      break;
    }
    if (*p == ')') {
      result = end_capture(ms, s, p + 1);
      break;
    }
    if (*p == escape && p + 1 < ms->pat_end && *(p + 1) == 'b') {
      s = match_balance(ms, s, p + 2);
      if (!s) break;
      p += 4;
      continue;
    }
    if (*p == escape && p + 1 < ms->pat_end && *(p + 1) == 'f') {
      // `%f[set]` matches between two bytes, consuming none: the byte before must be outside the
      // set and the next one inside. Both edges of the subject count as byte 0, so `%f[%a]`
      // matches at the start of "cat".
      p += 2;
      if (p >= ms->pat_end || *p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
      const char* ep = class_end(ms, p);
      int previous = (s == ms->src_init) ? 0 : static_cast<unsigned char>(*(s - 1));
      int current = s < ms->src_end ? static_cast<unsigned char>(*s) : 0;
      if (match_set(previous, p, ep - 1) || !match_set(current, p, ep - 1)) break;
      p = ep;
      continue;
    }
    if (*p == escape && p + 1 < ms->pat_end && std::isdigit(static_cast<unsigned char>(*(p + 1)))) {
      s = match_capture(ms, s, static_cast<unsigned char>(*(p + 1)));
      if (!s) break;
      p += 2;
      continue;
    }
    // `$` anchors only as the pattern's last byte; elsewhere it falls through and is matched
    // literally.
    if (*p == '$' && p + 1 == ms->pat_end) {
      result = (s == ms->src_end) ? s : nullptr;
      break;
    }
    const char* ep = class_end(ms, p);
    // No match here isn't yet a failure, since `?`, `*` and `-` also accept zero repeats.
    bool m = s < ms->src_end && single_match(static_cast<unsigned char>(*s), p, ep);
    char q = ep < ms->pat_end ? *ep : '\0';
    if (q == '?') {
      if (m) {
        const char* res = match(ms, s + 1, ep + 1);
        if (res) {
          result = res;
          break;
        }
      }
      p = ep + 1;
      continue;
    }
    if (q == '*') {
      result = max_expand(ms, s, p, ep);
      break;
    }
    if (q == '+') {
      result = m ? max_expand(ms, s + 1, p, ep) : nullptr;
      break;
    }
    if (q == '-') {
      result = min_expand(ms, s, p, ep);
      break;
    }
    if (!m) break;
    s++;
    p = ep;
  }
  // Each branch leaves the loop by `break` to reach this line; a direct return would leave `depth`
  // too high for the remaining alternatives.
  --ms->depth;
  return result;
}

void push_one_capture(MatchState* ms, int i, const char* s, const char* e) {
  if (i >= ms->level) {
    // A pattern without captures treats the whole match as its first, which is why `%1` works in a
    // gsub replacement for such a pattern.
    if (i == 0) {
      lua_pushlstring(ms->L, s, static_cast<std::size_t>(e - s));
    } else {
      luaL_error(ms->L, "invalid capture index");
    }
    return;
  }
  long l = ms->capture[i].len;
  if (l == capture_unfinished) luaL_error(ms->L, "unfinished capture");
  if (l == capture_position) {
    lua_pushinteger(ms->L, ms->capture[i].init - ms->src_init + 1);
  } else {
    lua_pushlstring(ms->L, ms->capture[i].init, static_cast<std::size_t>(l));
  }
}

int push_captures(MatchState* ms, const char* s, const char* e) {
  // find passes a null `s`: it has already pushed the range, so without captures nothing is added.
  int n = (ms->level == 0 && s) ? 1 : ms->level;
  luaL_checkstack(ms->L, n, "too many captures");
  for (int i = 0; i < n; i++) push_one_capture(ms, i, s, e);
  return n;
}

void init_state(MatchState* ms, lua_State* L, const char* s, std::size_t ls, const char* p, std::size_t lp) {
  ms->L = L;
  ms->src_init = s;
  ms->src_end = s + ls;
  ms->pat_end = p + lp;
  ms->depth = 0;
  ms->level = 0;
}

// Resolves a negative position from the end: -1 in a 5-byte string gives 5, the last byte.
// Positions before the start become 0, which find_aux then clamps to offset 0.
std::ptrdiff_t start_position(std::ptrdiff_t pos, std::size_t len) {
  if (pos < 0) pos += static_cast<std::ptrdiff_t>(len) + 1;
  return pos >= 0 ? pos : 0;
}

int find_aux(lua_State* L, bool find) {
  std::size_t ls = 0, lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  std::ptrdiff_t init = start_position(luaL_optinteger(L, 3, 1), ls) - 1;
  if (init < 0) {
    init = 0;
  } else if (static_cast<std::size_t>(init) > ls) {
    init = static_cast<std::ptrdiff_t>(ls);
  }
  if (find && (lua_toboolean(L, 4) || std::strpbrk(p, specials) == nullptr)) {
    // A plain search: memmem takes no time the budget need watch.
    const void* found = lp == 0 ? s + init : memmem(s + init, ls - static_cast<std::size_t>(init), p, lp);
    if (found) {
      auto at = static_cast<const char*>(found) - s;
      lua_pushinteger(L, at + 1);
      lua_pushinteger(L, at + static_cast<std::ptrdiff_t>(lp));
      return 2;
    }
  } else {
    MatchState ms;
    bool anchor = lp > 0 && *p == '^';
    if (anchor) {
      p++;
      lp--;
    }
    init_state(&ms, L, s, ls, p, lp);
    const char* s1 = s + init;
    // The last attempt starts at the subject's end, so empty matches there count: find("abc", "$")
    // gives 4, 3.
    do {
      ms.level = 0;
      ms.depth = 0;
      const char* e = match(&ms, s1, p);
      if (e) {
        if (find) {
          lua_pushinteger(L, s1 - s + 1);
          lua_pushinteger(L, e - s);
          return push_captures(&ms, nullptr, nullptr) + 2;
        }
        return push_captures(&ms, s1, e);
      }
    } while (s1++ < ms.src_end && !anchor);
  }
  lua_pushnil(L);
  return 1;
}

int str_find(lua_State* L) { return find_aux(L, true); }
int str_match(lua_State* L) { return find_aux(L, false); }

// The closure's upvalues are the subject, the pattern and the offset to resume from. A leading `^`
// isn't stripped here, so it matches a literal caret.
int gmatch_step(lua_State* L) {
  std::size_t ls = 0, lp = 0;
  const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
  const char* p = lua_tolstring(L, lua_upvalueindex(2), &lp);
  MatchState ms;
  init_state(&ms, L, s, ls, p, lp);
  for (const char* src = s + lua_tointeger(L, lua_upvalueindex(3)); src <= ms.src_end; src++) {
    ms.level = 0;
    ms.depth = 0;
    const char* e = match(&ms, src, p);
    if (e) {
      lua_Integer next = e - s;
      if (e == src) next++;  // an empty match moves on one byte
      lua_pushinteger(L, next);
      lua_replace(L, lua_upvalueindex(3));
      return push_captures(&ms, src, e);
    }
  }
  return 0;
}

int str_gmatch(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  // Drops extra arguments so that the closure's three upvalues are exactly the two strings and the
  // offset.
  lua_settop(L, 2);
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, gmatch_step, 3);
  return 1;
}

void add_string(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  std::size_t l = 0;
  const char* news = lua_tolstring(ms->L, 3, &l);
  for (std::size_t i = 0; i < l; i++) {
    if (news[i] != escape) {
      luaL_addchar(b, news[i]);
    } else {
      i++;
      // A lone `%` at the replacement's end is dropped.
      if (i >= l) break;
      if (!std::isdigit(static_cast<unsigned char>(news[i]))) {
        luaL_addchar(b, news[i]);
      } else if (news[i] == '0') {
        luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
      } else {
        push_one_capture(ms, news[i] - '1', s, e);
        luaL_addvalue(b);
      }
    }
  }
}

void add_value(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  lua_State* L = ms->L;
  switch (lua_type(L, 3)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
      add_string(ms, b, s, e);
      return;
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      int n = push_captures(ms, s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      push_one_capture(ms, 0, s, e);
      lua_gettable(L, 3);
      break;
    default:
      break;
  }
  // A false or nil result from the function or table keeps the matched text unchanged.
  if (!lua_toboolean(L, -1)) {
    lua_pop(L, 1);
    lua_pushlstring(L, s, static_cast<std::size_t>(e - s));
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(b);
}

int str_gsub(lua_State* L) {
  std::size_t srcl = 0, lp = 0;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checklstring(L, 2, &lp);
  int tr = lua_type(L, 3);
  // The default limit can't cut a run short: there is at most one match per byte plus an empty one
  // at the end. gsub("abc", "", "-") makes 4 replacements, "-a-b-c-".
  auto max_s = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
  luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                "string/function/table expected");
  bool anchor = lp > 0 && *p == '^';
  if (anchor) {
    p++;
    lp--;
  }
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  MatchState ms;
  init_state(&ms, L, src, srcl, p, lp);
  lua_Integer n = 0;
  while (n < max_s) {
    ms.level = 0;
    ms.depth = 0;
    const char* e = match(&ms, src, p);
    if (e) {
      n++;
      add_value(&ms, &b, src, e);
    }
    // A non-empty match is skipped whole. Otherwise one byte is copied and passed, which keeps an
    // empty match from repeating at the same place.
    if (e && e > src) {
      src = e;
    } else if (src < ms.src_end) {
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  // Copies what is left of the subject after the limit or an anchored attempt ended the loop.
  luaL_addlstring(&b, src, static_cast<std::size_t>(ms.src_end - src));
  luaL_pushresult(&b);
  lua_pushinteger(L, n);
  return 2;
}

}  // namespace

// The `string` table must already exist, since its fields are overwritten in place. With Lua's
// usual string metatable, method calls such as s:find() reach the new functions too.
void open_bounded_patterns(lua_State* L) {
  const luaL_Reg functions[] = {
      {"find", str_find}, {"match", str_match}, {"gmatch", str_gmatch}, {"gsub", str_gsub}, {nullptr, nullptr}};
  lua_getglobal(L, "string");
  for (const luaL_Reg* r = functions; r->name; ++r) {
    lua_pushcfunction(L, r->func);
    lua_setfield(L, -2, r->name);
  }
  lua_pop(L, 1);
}

}  // namespace tessarin::visuals
