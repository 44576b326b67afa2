#include "engine/previews/dev_server_kind.hpp"

#include <array>
#include <string_view>

#include "base/text/unicode.hpp"

namespace tessarin::engine::previews {

namespace {

struct KindRow {
  std::string_view key;
  std::string_view label;
  std::uint8_t score;
};

constexpr std::array<KindRow, 4> kind_table{{
    {"vite", "Vite", 100},
    {"next", "Next.js", 100},
    {"astro", "Astro", 100},
    {"miniflare", "Miniflare", 80},
}};

// The last component of a path text ("" for a text ending in '/').
std::string_view last_component(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

bool matches(std::string_view key, const std::string& arg) {
  if (last_component(arg) == key) return true;
  if (arg.find("/" + std::string(key) + "/") != std::string::npos) return true;
  return std::string_view(arg).starts_with(std::string(key) + "-server");
}

}  // namespace

DevServerKind dev_server_kind(const std::vector<std::string>& args) {
  for (const auto& row : kind_table)
    for (const auto& arg : args)
      if (matches(row.key, text::ascii_lower(arg))) return {std::string(row.label), row.score};
  if (!args.empty()) {
    const auto program = last_component(args.front());
    if (program == "bun" || program == "node" || program == "deno") return {"Node HTTP server", 50};
  }
  return {"HTTP server", 40};
}

}  // namespace tessarin::engine::previews
