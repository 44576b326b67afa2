/*
 * Adds Luau's library functions to a Lua 5.1 state and replaces the stock ones that would write to
 * protected tables or run too long inside C. The installer at the end fills the global tables,
 * wrapping some stock functions as upvalues, so the standard libraries must be open before it
 * runs. Protection is an entry in a weak set in the registry, which the writing functions here
 * consult before they touch a table. Random numbers, the time budget and the memory flag live in
 * the state's RunContext. Failures leave through Lua's error jump, so code after a failed check
 * does not run.
 */
#include "visuals/runner/luau_library.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <lua.hpp>

#include "base/text/utf8.hpp"
#include "visuals/front_end/translate.hpp"
#include "visuals/runner/context.hpp"

namespace tessarin::visuals {
namespace {

// Only the address is used, never the value; it cannot clash with string keys or other light
// userdata in the registry.
char protected_key;  // its address keys the registry's set of protected tables

// Leaves the set on top of the stack, creating it on first use; callers pop it. The set's keys are
// weak, so marking a table as protected does not keep it alive.
void push_protected_set(lua_State* L) {
  lua_pushlightuserdata(L, &protected_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_newtable(L);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_pushlightuserdata(L, &protected_key);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// Does nothing for a value that is not a table, so a wrapped stock function can still report the
// wrong argument in its own words. For a protected table it does not return.
int refuse_protected(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TTABLE && is_protected(L, index)) raise_native(L, readonly_text);
  return 0;
}

// ---- globals ----

int typeof_(lua_State* L) {
  luaL_checkany(L, 1);
  lua_pushstring(L, luaL_typename(L, 1));
  return 1;
}

// lua_objlen ignores metamethods: a string gives its bytes, a table its border.
int rawlen(lua_State* L) {
  int t = lua_type(L, 1);
  luaL_argcheck(L, t == LUA_TTABLE || t == LUA_TSTRING, 1, "table or string expected");
  lua_pushinteger(L, static_cast<lua_Integer>(lua_objlen(L, 1)));
  return 1;
}

// Stands in for the stock rawset, which would write to a protected table. Extra arguments are cut
// first so that key and value are on top for lua_rawset; the table is then left as the result.
int guarded_rawset(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  luaL_checkany(L, 3);
  refuse_protected(L, 1);
  lua_settop(L, 3);
  lua_rawset(L, 1);
  return 1;
}

int lx_idiv(lua_State* L) {
  // Numbers, and strings that read as numbers, as Lua's `/` takes them.
  if (lua_isnumber(L, 1) && lua_isnumber(L, 2)) {
    // Floors towards minus infinity, so -7 // 2 is -4, not -3. Dividing by zero gives an infinity
    // or NaN, not an error.
    lua_pushnumber(L, std::floor(lua_tonumber(L, 1) / lua_tonumber(L, 2)));
    return 1;
  }
  // Blames the first operand that is not a number: the second only when the first one is fine.
  int bad = lua_isnumber(L, 1) ? 2 : 1;
  lua_pushfstring(L, "attempt to perform arithmetic on a %s value", luaL_typename(L, bad));
  return raise_top(L);
}

int lx_tostring(lua_State* L) {
  luaL_checkany(L, 1);
  // Goes through the global `tostring` at the time of the call, so `__tostring` and any
  // replacement of that global take effect. Exactly one result comes back.
  lua_getglobal(L, "tostring");
  lua_pushvalue(L, 1);
  lua_call(L, 1, 1);
  return 1;
}

// The generalised `for k, v in t do`: a plain table iterates as with pairs.
int lx_iter(lua_State* L) {
  // A table with `__call` is an iterator, not data, so it falls through to the plain case below
  // along with functions.
  if (lua_type(L, 1) == LUA_TTABLE) {
    bool callable = false;
    if (lua_getmetatable(L, 1)) {
      lua_getfield(L, -1, "__call");
      callable = !lua_isnil(L, -1);
      lua_pop(L, 2);
    }
    if (!callable) {
      // As pairs does: Lua's own next, a library proxy's table behind it.
      lua_getglobal(L, "pairs");
      lua_pushvalue(L, 1);
      lua_call(L, 1, 3);
      return 3;
    }
  }
  // Already an iterator, state and control value: passes them on, with missing ones filled as nil
  // and extra ones dropped.
  lua_settop(L, 3);
  return 3;
}

// ---- math ----

int math_clamp(lua_State* L) {
  double v = luaL_checknumber(L, 1), lo = luaL_checknumber(L, 2), hi = luaL_checknumber(L, 3);
  // A NaN limit fails this test too. A NaN value passes both comparisons below and comes back as
  // NaN.
  luaL_argcheck(L, lo <= hi, 3, "max must be greater than or equal to min");
  lua_pushnumber(L, v < lo ? lo : (v > hi ? hi : v));
  return 1;
}

int math_sign(lua_State* L) {
  double v = luaL_checknumber(L, 1);
  // Zero and NaN both give 0.
  lua_pushnumber(L, v > 0 ? 1 : (v < 0 ? -1 : 0));
  return 1;
}

int math_round(lua_State* L) {
  lua_pushnumber(L, std::round(luaL_checknumber(L, 1)));  // half away from zero
  return 1;
}

int math_log(lua_State* L) {
  double x = luaL_checknumber(L, 1);
  if (lua_isnoneornil(L, 2)) {
    lua_pushnumber(L, std::log(x));
  } else {
    double base = luaL_checknumber(L, 2);
    // Bases 2 and 10 have their own functions because a quotient of logarithms can miss whole
    // results: log(1000) / log(10) comes out just under 3.
    if (base == 2) {
      lua_pushnumber(L, std::log2(x));
    } else if (base == 10) {
      lua_pushnumber(L, std::log10(x));
    } else {
      lua_pushnumber(L, std::log(x) / std::log(base));
    }
  }
  return 1;
}

// PCG32, one generator per state: Lua 5.1's math.random is the C library's
// rand, which every thread of the process shares.
std::uint32_t pcg32_next(std::uint64_t& state) {
  std::uint64_t old = state;
  // The output is taken from the old state, after which the state steps on. The increment must be
  // odd for the generator to run through all 2^64 states.
  state = old * 6364136223846793005ULL + 105ULL;
  auto xorshifted = static_cast<std::uint32_t>(((old >> 18u) ^ old) >> 27u);
  auto rot = static_cast<std::uint32_t>(old >> 59u);
  // Rotates right by the top five bits of the old state. The `& 31` keeps the left shift below 32
  // when `rot` is 0, where a shift by 32 would be undefined.
  return (xorshifted >> rot) | (xorshifted << ((-rot) & 31u));
}

// The step after adding the seed multiplies it through the state, so that neighbouring seeds do
// not start from neighbouring states. The same seed gives the same sequence.
void pcg32_seed(std::uint64_t& state, std::uint64_t seed) {
  state = 0;
  pcg32_next(state);
  state += seed;
  pcg32_next(state);
}

int math_random(lua_State* L) {
  RunContext& context = context_of(L);
  int args = lua_gettop(L);
  if (args == 0) {
    // Two draws make 64 bits, scaled down by 2^-64. The low word is drawn first; swapping the
    // draws would change every seeded sequence.
    std::uint32_t lo = pcg32_next(context.random_state);
    std::uint32_t hi = pcg32_next(context.random_state);
    lua_pushnumber(L, std::ldexp(static_cast<double>(lo | (static_cast<std::uint64_t>(hi) << 32)), -64));
    return 1;
  }
  lua_Integer low = 1, high = 0;
  if (args == 1) {
    high = luaL_checkinteger(L, 1);
  } else if (args == 2) {
    low = luaL_checkinteger(L, 1);
    high = luaL_checkinteger(L, 2);
  } else {
    return luaL_error(L, "wrong number of arguments");
  }
  // `args` is also the position of the upper limit, so the error names the right argument for one
  // or two limits. With one limit the low end is 1, so random(0) is refused.
  luaL_argcheck(L, low <= high, args, "interval is empty");
  // In unsigned arithmetic: high - low may not fit the signed type.
  std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) + 1;
  luaL_argcheck(L, span <= 0xFFFFFFFFull, args, "interval is too large");
  // Scales the 32-bit draw to the span with a multiply and a shift instead of a remainder. For
  // random(6), a draw of 0x80000000 gives x = 0x300000000, whose high word is 3, so the result is
  // 4. A span above 32 bits could not be covered by one draw, hence the check before.
  std::uint64_t x = span * pcg32_next(context.random_state);
  lua_pushnumber(L, static_cast<double>(static_cast<std::uint64_t>(low) + (x >> 32)) );
  return 1;
}

int math_randomseed(lua_State* L) {
  double value = luaL_checknumber(L, 1);
  std::int64_t seed = 0;
  // The clamp keeps the value inside the signed 64-bit range, since casting a double beyond it is
  // undefined. Infinities and NaN seed with 0; a fraction is cut off.
  if (std::isfinite(value)) seed = static_cast<std::int64_t>(std::clamp(value, -9.2e18, 9.2e18));
  pcg32_seed(context_of(L).random_state, static_cast<std::uint64_t>(seed));
  return 0;
}

// Gradient noise on a fixed permutation: 0 at whole coordinates, within -1..1.
struct Permutation {
  std::array<std::uint8_t, 512> p{};
  Permutation() {
    std::array<std::uint8_t, 256> base{};
    for (int i = 0; i < 256; ++i) base[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    for (int i = 255; i > 0; --i) {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      // Takes the index from the high bits, because the low bits of such a generator repeat after
      // short periods.
      auto j = static_cast<std::size_t>((s >> 33) % static_cast<std::uint64_t>(i + 1));
      std::swap(base[static_cast<std::size_t>(i)], base[j]);
    }
    // The table is stored twice so that sums need no wrapping: a permuted value plus a cell is at
    // most 255 + 255, and the + 1 neighbour ends at 511.
    for (std::size_t i = 0; i < 512; ++i) p[i] = base[i & 255];
  }
};

// 6t^5 - 15t^4 + 10t^3: runs from 0 to 1 with zero first and second derivatives at both ends, so
// neighbouring cells join without a visible seam.
double fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }
double lerp(double t, double a, double b) { return a + t * (b - a); }
// The low four hash bits choose a gradient direction, and the result is its dot product with the
// offset: hash 0 gives x + y, hash 1 gives -x + y.
double grad(int hash, double x, double y, double z) {
  int h = hash & 15;
  double u = h < 8 ? x : y;
  double v = h < 4 ? y : (h == 12 || h == 14 ? x : z);
  return ((h & 1) == 0 ? u : -u) + ((h & 2) == 0 ? v : -v);
}

int math_noise(lua_State* L) {
  // Built once and only read afterwards, so states on several threads can share it.
  static const Permutation perm;
  double x = luaL_checknumber(L, 1), y = luaL_optnumber(L, 2, 0), z = luaL_optnumber(L, 3, 0);
  const auto& p = perm.p;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
    lua_pushnumber(L, 0);
    return 1;
  }
  double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
  auto cell = [](double f) {
    // The remainder is taken before the cast, since a large coordinate would not fit an int. Cell
    // -1 becomes 255, so the pattern repeats every 256 units on each axis.
    double m = std::fmod(f, 256.0);
    return static_cast<int>(m < 0 ? m + 256.0 : m);
  };
  int X = cell(fx), Y = cell(fy), Z = cell(fz);
  // From here x, y and z are offsets inside the cell: -0.25 lies in cell 255 at offset 0.75.
  x -= fx;
  y -= fy;
  z -= fz;
  double u = fade(x), v = fade(y), w = fade(z);
  auto P = [&](int i) { return static_cast<int>(p[static_cast<std::size_t>(i)]); };
  // Hashes the corners of the cell one axis at a time: x picks A or B, y then AA, AB, BA or BB,
  // and z is the + 1 in the blend below.
  int A = P(X) + Y, AA = P(A) + Z, AB = P(A + 1) + Z, B = P(X + 1) + Y, BA = P(B) + Z, BB = P(B + 1) + Z;
  double r = lerp(w,
                  lerp(v, lerp(u, grad(P(AA), x, y, z), grad(P(BA), x - 1, y, z)),
                       lerp(u, grad(P(AB), x, y - 1, z), grad(P(BB), x - 1, y - 1, z))),
                  lerp(v, lerp(u, grad(P(AA + 1), x, y, z - 1), grad(P(BA + 1), x - 1, y, z - 1)),
                       lerp(u, grad(P(AB + 1), x, y - 1, z - 1), grad(P(BB + 1), x - 1, y - 1, z - 1))));
  lua_pushnumber(L, r);
  return 1;
}

// ---- string ----

int string_split(lua_State* L) {
  std::size_t size = 0, sep_size = 0;
  const char* s = luaL_checklstring(L, 1, &size);
  const char* sep = luaL_optlstring(L, 2, ",", &sep_size);
  lua_newtable(L);
  int n = 0;
  // An empty separator splits into single bytes, not characters, and an empty string then gives an
  // empty table.
  if (sep_size == 0) {
    for (std::size_t i = 0; i < size; ++i) {
      check_budget(L);
      lua_pushlstring(L, s + i, 1);
      lua_rawseti(L, -2, ++n);
    }
    return 1;
  }
  std::size_t start = 0;
  while (true) {
    // The loop stays inside C, where the count hook does not fire, so it has to watch the time
    // budget itself.
    check_budget(L);
    // The length test comes first, so a rest shorter than the separator is not searched. Without a
    // match the rest becomes the last piece: "a,,b" gives "a", "", "b", "a," ends in an empty
    // piece, and "" gives one empty piece.
    const char* found = start + sep_size <= size
                            ? static_cast<const char*>(memmem(s + start, size - start, sep, sep_size))
                            : nullptr;
    std::size_t end = found ? static_cast<std::size_t>(found - s) : size;
    lua_pushlstring(L, s + start, end - start);
    lua_rawseti(L, -2, ++n);
    if (!found) break;
    start = end + sep_size;
  }
  return 1;
}

// string.rep whose size is checked first: an empty piece repeated without end
// would spin inside C, where the count hook never fires.
int string_rep(lua_State* L) {
  std::size_t size = 0, sep_size = 0;
  const char* s = luaL_checklstring(L, 1, &size);
  double count = luaL_checknumber(L, 2);
  const char* sep = luaL_optlstring(L, 3, "", &sep_size);
  // Written as a negated test so that a NaN count also gives the empty string.
  if (!(count >= 1) || (size == 0 && sep_size == 0)) {
    lua_pushliteral(L, "");
    return 1;
  }
  // Worked out in doubles, where a huge count cannot wrap round to a small size: "ab" three times
  // with "-" between is 3 * 2 + 2 * 1 = 8 bytes.
  double total = count * static_cast<double>(size) + (count - 1) * static_cast<double>(sep_size);
  if (total > static_cast<double>(memory_limit_bytes)) {
    // Sets the same flag as a refused allocation, so the context shows out of memory although
    // nothing was allocated.
    context_of(L).out_of_memory = true;
    lua_pushlstring(L, memory_text.data(), memory_text.size());
    return lua_error(L);
  }
  auto n = static_cast<std::size_t>(count);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) luaL_addlstring(&b, sep, sep_size);
    luaL_addlstring(&b, s, size);
  }
  luaL_pushresult(&b);
  return 1;
}

// string.format whose %s takes any value, as Luau's does (through tostring);
// the original is upvalue 1.
int string_format(lua_State* L) {
  int n = lua_gettop(L);
  for (int i = 2; i <= n; ++i) {
    // Strings and numbers stay as they are, since %d and its kin need the number itself. Other
    // values are replaced in place by their text, and the format at index 1 is not touched.
    int t = lua_type(L, i);
    if (t == LUA_TSTRING || t == LUA_TNUMBER) continue;
    lua_getglobal(L, "tostring");
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    lua_replace(L, i);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, n, 1);
  return 1;
}

// ---- table ----

int table_create(lua_State* L) {
  double count = luaL_checknumber(L, 1);
  // Checked before the cast to int; NaN fails both comparisons.
  luaL_argcheck(L, count >= 0 && count <= 1e8, 1, "size out of range");
  auto n = static_cast<int>(count);
  lua_createtable(L, n, 0);
  if (!lua_isnoneornil(L, 2)) {
    for (int i = 1; i <= n; ++i) {
      // Each slot gets the same value, so a table given as the filler is shared by all of them,
      // not copied.
      lua_pushvalue(L, 2);
      lua_rawseti(L, -2, i);
    }
  }
  return 1;
}

int table_find(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  auto init = static_cast<int>(luaL_optinteger(L, 3, 1));
  luaL_argcheck(L, init >= 1, 3, "index out of range");
  for (int i = init;; ++i) {
    // Reads raw and stops at the first nil, so entries after a hole are not found. The comparison
    // is lua_equal, which honours `__eq`.
    lua_rawgeti(L, 1, i);
    if (lua_isnil(L, -1)) break;
    if (lua_equal(L, -1, 2)) {
      lua_pushinteger(L, i);
      return 1;
    }
    lua_pop(L, 1);
  }
  lua_pushnil(L);
  return 1;
}

int table_clear(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  refuse_protected(L, 1);
  // Starts again from the first key each round, so no key is carried over a removal. lua_next
  // pushes nothing when the table is empty, which ends the loop.
  while (true) {
    lua_pushnil(L);
    if (!lua_next(L, 1)) break;
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_rawset(L, 1);
  }
  return 0;
}

int table_clone(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  // luaL_getmetafield pushes the field only when it exists, so the pop runs on that path alone,
  // just before the error.
  luaL_argcheck(L, !luaL_getmetafield(L, 1, "__metatable") || (lua_pop(L, 1), false), 1,
                "table has a protected metatable");
  lua_newtable(L);
  lua_pushnil(L);
  while (lua_next(L, 1)) {
    // lua_next needs the key again for its next step, so a copy of it goes under the value for
    // lua_rawset to consume.
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, -4);
  }
  // The copy is shallow and shares the metatable. It is a new table, so it is not in the protected
  // set even when the source is.
  if (lua_getmetatable(L, 1)) lua_setmetatable(L, -2);
  return 1;
}

int table_freeze(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  // Marks the table itself and returns it, not a frozen copy; freezing it again changes nothing.
  protect_table(L, 1);
  lua_settop(L, 1);
  return 1;
}

int table_isfrozen(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_pushboolean(L, is_protected(L, 1));
  return 1;
}

int table_move(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  auto f = luaL_checkinteger(L, 2), e = luaL_checkinteger(L, 3), t = luaL_checkinteger(L, 4);
  constexpr lua_Integer bound = lua_Integer{1} << 30;  // every index below stays an int
  luaL_argcheck(L, f > -bound && f < bound && e > -bound && e < bound, 3, "too many elements to move");
  luaL_argcheck(L, t > -bound && t < bound, 4, "destination wrap around");
  int dest = lua_isnoneornil(L, 5) ? 1 : 5;
  luaL_checktype(L, dest, LUA_TTABLE);
  // Only the destination is written, so a protected table may still be the source.
  refuse_protected(L, dest);
  if (e >= f) {
    // Overlapping ranges in one table must be copied from the end when they move up: moving 1..3
    // to 2 goes 3 to 4, 2 to 3, 1 to 2. Forwards, the first write would overwrite element 2 before
    // it was read.
    if (t > e || t <= f || dest != 1) {
      for (lua_Integer i = 0; i <= e - f; ++i) {
        check_budget(L);
        lua_rawgeti(L, 1, static_cast<int>(f + i));
        lua_rawseti(L, dest, static_cast<int>(t + i));
      }
    } else {
      for (lua_Integer i = e - f; i >= 0; --i) {
        check_budget(L);
        lua_rawgeti(L, 1, static_cast<int>(f + i));
        lua_rawseti(L, dest, static_cast<int>(t + i));
      }
    }
  }
  lua_pushvalue(L, dest);
  return 1;
}

int table_pack(lua_State* L) {
  int n = lua_gettop(L);
  lua_createtable(L, n, 1);
  lua_insert(L, 1);
  // Each lua_rawseti pops the top value, so the arguments are stored from last to first. The count
  // in `n` keeps nils visible: pack(1, nil, 3).n is 3.
  for (int i = n; i >= 1; --i) lua_rawseti(L, 1, i);
  lua_pushinteger(L, n);
  lua_setfield(L, 1, "n");
  return 1;
}

// A table function that changes its first argument: refused for protected
// tables, else the original (upvalue 1).
int guarded_table_call(lua_State* L) {
  refuse_protected(L, 1);
  // Slides the original under the arguments and passes on all its results. The call consumes
  // everything else, so what is left on the stack is exactly the results.
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// ---- bit32 ----

std::uint32_t to_u32(lua_State* L, int index) {
  double v = luaL_checknumber(L, index);
  if (!std::isfinite(v)) return 0;
  // Wraps modulo 2^32 in doubles, since a direct cast of a negative or large value is undefined:
  // -1 becomes 0xFFFFFFFF and 2^32 + 5 becomes 5. Infinities and NaN count as 0.
  v = std::fmod(std::trunc(v), 4294967296.0);
  if (v < 0) v += 4294967296.0;
  return static_cast<std::uint32_t>(v);
}

int push_u32(lua_State* L, std::uint32_t v) {
  lua_pushnumber(L, static_cast<double>(v));
  return 1;
}

// `init` must be the identity of `op`, because it is also the result without arguments: all ones
// for band, 0 for bor and bxor.
template <typename Op>
int fold(lua_State* L, std::uint32_t init, Op op) {
  int n = lua_gettop(L);
  std::uint32_t r = init;
  for (int i = 1; i <= n; ++i) r = op(r, to_u32(L, i));
  return push_u32(L, r);
}

int bit_band(lua_State* L) { return fold(L, ~0u, [](std::uint32_t a, std::uint32_t b) { return a & b; }); }
int bit_bor(lua_State* L) { return fold(L, 0u, [](std::uint32_t a, std::uint32_t b) { return a | b; }); }
int bit_bxor(lua_State* L) { return fold(L, 0u, [](std::uint32_t a, std::uint32_t b) { return a ^ b; }); }
int bit_btest(lua_State* L) {
  int n = lua_gettop(L);
  // Starts from all ones like band, so btest without arguments is true.
  std::uint32_t r = ~0u;
  for (int i = 1; i <= n; ++i) r &= to_u32(L, i);
  lua_pushboolean(L, r != 0);
  return 1;
}
int bit_bnot(lua_State* L) { return push_u32(L, ~to_u32(L, 1)); }

// Positive counts shift left, negative ones right. A shift of 32 or more is undefined in C++,
// while here every bit is simply gone.
std::uint32_t shift(std::uint32_t v, lua_Integer by) {
  if (by <= -32 || by >= 32) return 0;  // also keeps -by below from overflowing
  return by >= 0 ? v << by : v >> -by;
}
lua_Integer shift_count(lua_State* L, int index);
int bit_lshift(lua_State* L) { return push_u32(L, shift(to_u32(L, 1), shift_count(L, 2))); }
lua_Integer shift_count(lua_State* L, int index) {
  lua_Integer by = luaL_checkinteger(L, index);
  // Any count of 32 or more has the same effect, so the clamp changes no result and lets callers
  // negate the count without overflow.
  return std::clamp<lua_Integer>(by, -64, 64);
}
int bit_rshift(lua_State* L) { return push_u32(L, shift(to_u32(L, 1), -shift_count(L, 2))); }
int bit_arshift(lua_State* L) {
  std::uint32_t v = to_u32(L, 1);
  lua_Integer by = shift_count(L, 2);
  // With the sign bit clear, or a negative count, which shifts left, no ones need to be filled in
  // and the plain shift does. Otherwise copies of the sign bit enter from the top: 0x80000000 by 4
  // gives 0xF8000000.
  if (by < 0 || !(v & 0x80000000u)) return push_u32(L, shift(v, -by));
  if (by >= 32) return push_u32(L, 0xFFFFFFFFu);
  return push_u32(L, static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> by));
}
int bit_lrotate(lua_State* L) {
  // The & 31 also handles negative counts: -1 becomes 31, and 31 to the left is 1 to the right.
  return push_u32(L, std::rotl(to_u32(L, 1), static_cast<int>(luaL_checkinteger(L, 2) & 31)));
}
int bit_rrotate(lua_State* L) {
  return push_u32(L, std::rotr(to_u32(L, 1), static_cast<int>(luaL_checkinteger(L, 2) & 31)));
}
// Reads a field's offset at `at` and its optional width, 1 by default, after it. Offset and width
// are each bounded before they are added, so the sum cannot overflow, and a field that passes lies
// within bits 0 to 31.
int field_args(lua_State* L, int at, int& width) {
  lua_Integer f = luaL_checkinteger(L, at);
  lua_Integer w = luaL_optinteger(L, at + 1, 1);
  luaL_argcheck(L, 0 <= f, at, "field cannot be negative");
  luaL_argcheck(L, 0 < w, at + 1, "width must be positive");
  if (f > 31 || w > 32 || f + w > 32) luaL_error(L, "trying to access non-existent bits");
  width = static_cast<int>(w);
  return static_cast<int>(f);
}
// Width 32 is a case of its own because 1u << 32 is undefined.
std::uint32_t mask(int width) { return width >= 32 ? ~0u : ((1u << width) - 1u); }
int bit_extract(lua_State* L) {
  std::uint32_t v = to_u32(L, 1);
  int w = 0;
  int f = field_args(L, 2, w);
  // Extracting 8 bits at 4 from 0xABCD gives 0xBC.
  return push_u32(L, (v >> f) & mask(w));
}
int bit_replace(lua_State* L) {
  std::uint32_t v = to_u32(L, 1), x = to_u32(L, 2);
  int w = 0;
  int f = field_args(L, 3, w);
  std::uint32_t m = mask(w);
  // Clears the field, then puts in the masked value, so excess bits of `x` cannot spill over: 0x12
  // into 8 bits at 4 of 0xABCD gives 0xA12D.
  return push_u32(L, (v & ~(m << f)) | ((x & m) << f));
}
// Zero has 32 leading zeros, and likewise 32 trailing ones below.
int bit_countlz(lua_State* L) { return push_u32(L, static_cast<std::uint32_t>(std::countl_zero(to_u32(L, 1)))); }
int bit_countrz(lua_State* L) { return push_u32(L, static_cast<std::uint32_t>(std::countr_zero(to_u32(L, 1)))); }
int bit_byteswap(lua_State* L) { return push_u32(L, __builtin_bswap32(to_u32(L, 1))); }

// ---- utf8 ----

// The code point at byte `pos` or -1 when the bytes there are not UTF-8.
long decode_at(const char* s, std::size_t size, std::size_t pos, std::size_t& width) {
  auto cp = text::code_point_at(std::string_view(s, size), pos);
  width = cp.size;
  // The decoder reports bad bytes as U+FFFD, which a string may also hold for real. Only its
  // genuine three-byte form counts as valid.
  if (cp.value == text::replacement_character &&
      !(cp.size == 3 && std::memcmp(s + pos, "\xEF\xBF\xBD", 3) == 0)) {
    return -1;
  }
  return static_cast<long>(cp.value);
}

// Turns a position counted from the end into one from the start: in 5 bytes -1 is 5 and -5 is 1.
// Anything further back becomes 0, which the callers' range checks then judge.
lua_Integer position(lua_Integer pos, std::size_t size) {
  if (pos >= 0) return pos;
  if (pos < -static_cast<lua_Integer>(size)) return 0;
  return static_cast<lua_Integer>(size) + pos + 1;
}

void push_utf8(luaL_Buffer* b, lua_Integer cp) {
  std::string bytes;
  text::append_utf8(bytes, static_cast<char32_t>(cp));
  luaL_addlstring(b, bytes.data(), bytes.size());
}

int utf8_char(lua_State* L) {
  int n = lua_gettop(L);
  // All arguments are checked before the buffer opens. An open luaL_Buffer may keep pieces on the
  // stack, so the arguments are read by absolute index afterwards.
  for (int i = 1; i <= n; ++i) {
    lua_Integer cp = luaL_checkinteger(L, i);
    luaL_argcheck(L, cp >= 0 && cp <= 0x10FFFF, i, "value out of range");
  }
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (int i = 1; i <= n; ++i) push_utf8(&b, lua_tointeger(L, i));
  luaL_pushresult(&b);
  return 1;
}

int utf8_len(lua_State* L) {
  std::size_t size = 0;
  const char* s = luaL_checklstring(L, 1, &size);
  lua_Integer i = position(luaL_optinteger(L, 2, 1), size);
  lua_Integer j = position(luaL_optinteger(L, 3, -1), size);
  luaL_argcheck(L, 1 <= i && i <= static_cast<lua_Integer>(size) + 1, 2, "initial position out of range");
  luaL_argcheck(L, j <= static_cast<lua_Integer>(size), 3, "final position out of range");
  lua_Integer count = 0;
  auto pos = static_cast<std::size_t>(i - 1);
  // i and j are byte positions. A character that starts at or before j counts even if it ends
  // after it; i may be one past the end, which gives 0.
  while (static_cast<lua_Integer>(pos) < j) {
    std::size_t width = 0;
    if (decode_at(s, size, pos, width) < 0) {
      // Bad bytes are a result, not an error: nil and the 1-based position where decoding failed.
      lua_pushnil(L);
      lua_pushinteger(L, static_cast<lua_Integer>(pos) + 1);
      return 2;
    }
    pos += width;
    ++count;
  }
  lua_pushinteger(L, count);
  return 1;
}

int utf8_codepoint(lua_State* L) {
  std::size_t size = 0;
  const char* s = luaL_checklstring(L, 1, &size);
  lua_Integer i = position(luaL_optinteger(L, 2, 1), size);
  // j defaults to the resolved i, so a call without it returns a single character.
  lua_Integer j = position(luaL_optinteger(L, 3, i), size);
  luaL_argcheck(L, i >= 1, 2, "out of range");
  luaL_argcheck(L, j <= static_cast<lua_Integer>(size), 3, "out of range");
  if (i > j) return 0;
  int n = 0;
  auto pos = static_cast<std::size_t>(i - 1);
  // Each code point takes at least one byte, so the length of the range in bytes is enough stack
  // for all results.
  luaL_checkstack(L, static_cast<int>(j - i + 1), "string slice too long");
  while (static_cast<lua_Integer>(pos) < j) {
    std::size_t width = 0;
    long cp = decode_at(s, size, pos, width);
    if (cp < 0) return luaL_error(L, "invalid UTF-8 code");
    lua_pushinteger(L, cp);
    ++n;
    pos += width;
  }
  return n;
}

// False outside the string, so the loops that skip continuation bytes stop at its end.
bool is_continuation(const char* s, std::size_t size, lua_Integer pos) {
  return pos >= 0 && static_cast<std::size_t>(pos) < size && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80;
}

int utf8_offset(lua_State* L) {
  std::size_t size = 0;
  const char* s = luaL_checklstring(L, 1, &size);
  lua_Integer n = luaL_checkinteger(L, 2);
  // Counts from the front for n >= 0 and from one past the end for negative n, so -1 means the
  // last character. From here on i is 0-based.
  lua_Integer i = position(luaL_optinteger(L, 3, n >= 0 ? 1 : static_cast<lua_Integer>(size) + 1), size) - 1;
  luaL_argcheck(L, 0 <= i && i <= static_cast<lua_Integer>(size), 3, "position out of range");
  if (n == 0) {
    while (i > 0 && is_continuation(s, size, i)) --i;
  } else {
    if (is_continuation(s, size, i)) return luaL_error(L, "initial position is a continuation byte");
    if (n < 0) {
      while (n < 0 && i > 0) {
        do { --i; } while (i > 0 && is_continuation(s, size, i));
        ++n;
      }
    } else {
      // The character at i is itself the first, so one step fewer is needed: in "éa" n = 2 makes
      // one step, over the two bytes of é, and returns 3.
      --n;
      while (n > 0 && i < static_cast<lua_Integer>(size)) {
        do { ++i; } while (is_continuation(s, size, i));
        --n;
      }
    }
  }
  // Steps left over mean the string ended first, and the result is nil. Going forwards, one past
  // the last byte can still be reached.
  if (n == 0) {
    lua_pushinteger(L, i + 1);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int utf8_codes_step(lua_State* L) {
  std::size_t size = 0;
  const char* s = luaL_checklstring(L, 1, &size);
  // The control value is the 1-based start of the previous character, 0 on the first call. Later
  // calls step over that character's lead byte and its continuation bytes; in "éa" the starts are
  // 1 and 3. Returning nothing ends the loop.
  lua_Integer i = luaL_checkinteger(L, 2) - 1;
  if (i < 0) {
    i = 0;
  } else if (i < static_cast<lua_Integer>(size)) {
    ++i;
    while (is_continuation(s, size, i)) ++i;
  }
  if (i >= static_cast<lua_Integer>(size)) return 0;
  std::size_t width = 0;
  long cp = decode_at(s, size, static_cast<std::size_t>(i), width);
  if (cp < 0) return luaL_error(L, "invalid UTF-8 code");
  lua_pushinteger(L, i + 1);
  lua_pushinteger(L, cp);
  return 2;
}

int utf8_codes(lua_State* L) {
  luaL_checkstring(L, 1);
  lua_pushcfunction(L, utf8_codes_step);
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 0);
  return 3;
}

// Adds to an existing table in place, replacing entries of the same name and keeping the others.
// Because the string table stays the same object, method calls such as s:rep() reach the
// replacements too.
void set_functions(lua_State* L, const char* table, const luaL_Reg* fns) {
  lua_getglobal(L, table);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setglobal(L, table);
  }
  for (; fns->name; ++fns) {
    lua_pushcfunction(L, fns->func);
    lua_setfield(L, -2, fns->name);
  }
  lua_pop(L, 1);
}

}  // namespace

void protect_table(lua_State* L, int index) {
  // Made absolute first, since pushing the set would shift what a negative index refers to.
  index = index < 0 ? lua_gettop(L) + index + 1 : index;
  push_protected_set(L);
  lua_pushvalue(L, index);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

bool is_protected(lua_State* L, int index) {
  index = index < 0 ? lua_gettop(L) + index + 1 : index;
  push_protected_set(L);
  lua_pushvalue(L, index);
  lua_rawget(L, -2);
  bool result = lua_toboolean(L, -1);
  // Pops the set and the looked-up value, so the caller's stack is as it was; the writers above
  // rely on that between the check and their work.
  lua_pop(L, 2);
  return result;
}

// The number of functions pushed must stay equal to `translation_helper_count`, which tells the
// caller how many are on the stack.
int push_translation_helpers(lua_State* L) {
  lua_pushcfunction(L, lx_idiv);
  lua_pushcfunction(L, lx_tostring);
  lua_pushcfunction(L, lx_iter);
  return translation_helper_count;
}

void open_luau_library(lua_State* L) {
  const luaL_Reg globals[] = {{"typeof", typeof_}, {"rawlen", rawlen}, {"rawset", guarded_rawset},
                              {nullptr, nullptr}};
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  for (const luaL_Reg* r = globals; r->name; ++r) {
    lua_pushcfunction(L, r->func);
    lua_setfield(L, -2, r->name);
  }
  lua_pop(L, 1);

  const luaL_Reg math[] = {{"clamp", math_clamp},   {"sign", math_sign},   {"round", math_round},
                           {"noise", math_noise},   {"log", math_log},     {"random", math_random},
                           {"randomseed", math_randomseed}, {nullptr, nullptr}};
  set_functions(L, "math", math);
  const luaL_Reg string[] = {{"split", string_split}, {"rep", string_rep}, {nullptr, nullptr}};
  set_functions(L, "string", string);
  lua_getglobal(L, "string");
  // The stock format is read before the field is overwritten, and lives on as the closure's
  // upvalue.
  lua_getfield(L, -1, "format");
  lua_pushcclosure(L, string_format, 1);
  lua_setfield(L, -2, "format");
  lua_pop(L, 1);

  // Table functions that write their first argument refuse protected tables.
  lua_getglobal(L, "table");
  for (const char* name : {"insert", "remove", "sort", "setn"}) {
    lua_getfield(L, -1, name);
    // A name that the state's table library does not have is skipped, so no wrapper is made around
    // nil.
    if (lua_isfunction(L, -1)) {
      lua_pushcclosure(L, guarded_table_call, 1);
      lua_setfield(L, -2, name);
    } else {
      lua_pop(L, 1);
    }
  }
  // Makes the global unpack available as table.unpack as well.
  lua_getglobal(L, "unpack");
  lua_setfield(L, -2, "unpack");
  lua_pop(L, 1);
  const luaL_Reg table[] = {{"create", table_create}, {"find", table_find},   {"clear", table_clear},
                            {"clone", table_clone},   {"freeze", table_freeze}, {"isfrozen", table_isfrozen},
                            {"move", table_move},     {"pack", table_pack},   {nullptr, nullptr}};
  set_functions(L, "table", table);

  const luaL_Reg bit32[] = {{"band", bit_band},       {"bor", bit_bor},         {"bxor", bit_bxor},
                            {"btest", bit_btest},     {"bnot", bit_bnot},       {"lshift", bit_lshift},
                            {"rshift", bit_rshift},   {"arshift", bit_arshift}, {"lrotate", bit_lrotate},
                            {"rrotate", bit_rrotate}, {"extract", bit_extract}, {"replace", bit_replace},
                            {"countlz", bit_countlz}, {"countrz", bit_countrz}, {"byteswap", bit_byteswap},
                            {nullptr, nullptr}};
  set_functions(L, "bit32", bit32);
  const luaL_Reg utf8[] = {{"char", utf8_char},   {"len", utf8_len},     {"codepoint", utf8_codepoint},
                           {"offset", utf8_offset}, {"codes", utf8_codes}, {nullptr, nullptr}};
  set_functions(L, "utf8", utf8);
  lua_getglobal(L, "utf8");
  lua_pushliteral(L, "[\x00-\x7F\xC2-\xF4][\x80-\xBF]*");
  lua_setfield(L, -2, "charpattern");
  lua_pop(L, 1);
}

}  // namespace tessarin::visuals
