// Feeds arbitrary text through the visual script front end and compiles what
// it writes with Lua 5.1. Whatever the input, nothing may crash, exhaust the
// stack or leak; a translation never runs past its source's last line (so
// positions stay the script's) and never starts with a precompiled chunk's
// signature.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <lua.hpp>

#include "visuals/front_end/translate.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void compile(const std::string& text) {
  check(text.empty() || text[0] != LUA_SIGNATURE[0]);
  lua_State* L = luaL_newstate();
  check(L != nullptr);
  luaL_loadbuffer(L, text.data(), text.size(), "=visual");
  lua_close(L);
}

// Line breaks as Lua counts them: \n, \r, \r\n and \n\r are one each.
std::ptrdiff_t line_breaks(std::string_view text) {
  std::ptrdiff_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\n' && c != '\r') continue;
    ++n;
    if (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r') && text[i + 1] != c) ++i;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  auto source_lines = line_breaks(source);
  for (auto mode : {tessarin::visuals::TranslateMode::Block, tessarin::visuals::TranslateMode::Expression}) {
    auto text = tessarin::visuals::translate(source, mode);
    if (!text) {
      check(text.error().line >= 1);
      continue;
    }
    check(std::count(text->begin(), text->end(), '\n') <= source_lines);
    compile(*text);
  }
  return 0;
}
