#include "mcp/tools/design_results.hpp"

#include <fmt/format.h>

#include "base/text/unicode.hpp"

namespace tessarin::mcp::design {

namespace {

std::optional<std::uint64_t> whole(const json::Value* v) {
  if (v && v->kind() == json::Kind::UInt) return v->as_uint();
  return std::nullopt;
}

const std::string* text_member(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

}  // namespace

json::Value screenshot_result(const json::Value& reply, const std::optional<std::string>& path) {
  const auto width = whole(reply.find("width")).value_or(0);
  const auto height = whole(reply.find("height")).value_or(0);
  json::Object out;
  out.set("_mcpText", json::Value(fmt::format("Screenshot of {}, {}\u00d7{} px.", path.value_or("the open design"), width, height)));
  json::Object image;
  const auto* mime = text_member(reply, "mime");
  const auto* data = text_member(reply, "base64");
  image.set("mimeType", json::Value(mime ? *mime : std::string("image/png")));
  image.set("data", json::Value(data ? *data : std::string()));
  out.set("_mcpImage", json::Value(std::move(image)));
  out.set("path", path ? json::Value(*path) : json::Value(nullptr));
  out.set("width", json::Value(width));
  out.set("height", json::Value(height));
  return out;
}

json::Value console_result(const json::Value& reply) {
  json::Array entries;
  if (const auto* e = reply.find("entries"); e && e->is_array()) entries = e->as_array();
  std::string text = "Console since the design loaded";
  if (const auto* page = reply.find("page"); page && page->is_object())
    if (const auto* path = text_member(*page, "path")) text = fmt::format("Console of {} since it loaded", *path);
  if (entries.empty()) {
    text += ": no messages or errors.";
  } else {
    text += fmt::format(" ({} entries):", entries.size());
    for (const auto& entry : entries) {
      std::string label = "log";
      if (const auto* u = entry.find("uncaught"); u && u->is_bool() && u->as_bool()) label = "uncaught error";
      else if (const auto* level = text_member(entry, "level")) label = *level;
      const auto* message = text_member(entry, "message");
      text += fmt::format("\n[{}] {}", label, message ? *message : std::string());
      const auto* source = text_member(entry, "source");
      const auto line = whole(entry.find("line"));
      if (source && line) text += fmt::format(" ({}:{})", *source, *line);
      else if (source) text += fmt::format(" ({})", *source);
      else if (line) text += fmt::format(" (line {})", *line);
      if (const auto* stack = text_member(entry, "stack")) {
        std::string_view rest = *stack;
        for (int n = 0; n < 8 && !rest.empty(); ++n) {
          auto nl = rest.find('\n');
          auto piece = rest.substr(0, nl);
          text += "\n    " + std::string(text::trim(piece));
          if (nl == std::string_view::npos) break;
          rest.remove_prefix(nl + 1);
        }
      }
    }
  }
  json::Object out;
  out.set("_mcpText", json::Value(std::move(text)));
  out.set("entries", json::Value(std::move(entries)));
  return out;
}

}  // namespace tessarin::mcp::design
