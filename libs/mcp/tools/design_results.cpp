/*
 * Reads loosely shaped engine replies into records and builds from them the objects the design
 * tools return. Each result pairs a `_mcpText` sentence or listing with the data behind it. Every
 * record is read through one helper that falls back to an empty record, so the code using a field
 * has to supply its own default.
 */
#include "mcp/tools/design_results.hpp"

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::mcp::design {

namespace {

// The replies as the engine sends them. What goes to the agent as sent (the
// console entries, the page the window reported) stays a JSON value; a
// reply that does not read gives the defaults.
struct ScreenshotReply {
  std::optional<std::string> mime;
  std::optional<std::string> base64;
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
};
TESSARIN_JSON_RECORD(ScreenshotReply, "ScreenshotReply", (mime, "mime", default_absent),
                     (base64, "base64", default_absent), (width, "width", default_absent),
                     (height, "height", default_absent));

struct ConsoleReply {
  std::vector<json::Value> entries;
  // Kept raw and read on its own later, so a page of another shape costs the listing only its page
  // name, not the entries.
  std::optional<json::Value> page;
};
TESSARIN_JSON_RECORD(ConsoleReply, "ConsoleReply", (entries, "entries", defaulted), (page, "page", optional));

struct ConsolePage {
  std::optional<std::string> path;
};
TESSARIN_JSON_RECORD(ConsolePage, "ConsolePage", (path, "path", default_absent));

// One line as the window reported it; `line` is shown only as a whole
// number, whatever else came.
struct ConsoleLine {
  std::optional<std::string> level;
  std::optional<std::string> message;
  std::optional<std::string> source;
  // Raw, so that a string here does not fail the read of the whole line; `whole` decides later
  // whether it can be shown.
  std::optional<json::Value> line;
  std::optional<std::string> stack;
  std::optional<bool> uncaught;
};
TESSARIN_JSON_RECORD(ConsoleLine, "ConsoleLine", (level, "level", default_absent),
                     (message, "message", default_absent), (source, "source", default_absent),
                     (line, "line", nullable), (stack, "stack", default_absent),
                     (uncaught, "uncaught", default_absent));

template <class Reply>
Reply read_or_default(const json::Value& value) {
  if (!value.is_object()) return Reply{};
  auto read = json::read<Reply>(value);
  return read ? std::move(*read) : Reply{};
}

// Only the unsigned kind passes; the string "12" or a null yields nothing, and the listing then
// leaves the line number out.
std::optional<std::uint64_t> whole(const std::optional<json::Value>& v) {
  if (v && v->kind() == json::Kind::UInt) return v->as_uint();
  return std::nullopt;
}

}  // namespace

json::Value screenshot_result(const json::Value& value, const std::optional<std::string>& path) {
  const auto reply = read_or_default<ScreenshotReply>(value);
  // Missing sizes count as 0, so an empty reply without a path still reads "Screenshot of the open
  // design, 0×0 px."
  const auto width = reply.width.value_or(0);
  const auto height = reply.height.value_or(0);
  json::Object out;
  out.set("_mcpText", json::Value(fmt::format("Screenshot of {}, {}\u00d7{} px.", path.value_or("the open design"), width, height)));
  json::Object image;
  image.set("mimeType", json::Value(reply.mime.value_or("image/png")));
  image.set("data", json::Value(reply.base64.value_or(std::string())));
  out.set("_mcpImage", json::Value(std::move(image)));
  out.set("path", path ? json::Value(*path) : json::Value(nullptr));
  out.set("width", json::Value(width));
  out.set("height", json::Value(height));
  return out;
}

json::Value console_result(const json::Value& value) {
  auto reply = read_or_default<ConsoleReply>(value);
  std::string text = "Console since the design loaded";
  if (reply.page)
    if (const auto page = read_or_default<ConsolePage>(*reply.page); page.path)
      text = fmt::format("Console of {} since it loaded", *page.path);
  if (reply.entries.empty()) {
    text += ": no messages or errors.";
  } else {
    text += fmt::format(" ({} entries):", reply.entries.size());
    for (const auto& value : reply.entries) {
      const auto entry = read_or_default<ConsoleLine>(value);
      std::string label = "log";
      // The uncaught flag wins over the level: level "error" with the flag set is labelled
      // "uncaught error", and an entry with neither is "log".
      if (entry.uncaught.value_or(false)) label = "uncaught error";
      else if (entry.level) label = *entry.level;
      text += fmt::format("\n[{}] {}", label, entry.message.value_or(std::string()));
      const auto& source = entry.source;
      const auto line = whole(entry.line);
      if (source && line) text += fmt::format(" ({}:{})", *source, *line);
      else if (source) text += fmt::format(" ({})", *source);
      else if (line) text += fmt::format(" (line {})", *line);
      if (entry.stack) {
        std::string_view rest = *entry.stack;
        // At most eight stack lines are shown. Blank lines inside the stack count towards the
        // eight, while a final line feed leaves `rest` empty and ends the loop without an extra
        // line.
        for (int n = 0; n < 8 && !rest.empty(); ++n) {
          auto nl = rest.find('\n');
          auto piece = rest.substr(0, nl);
          text += "\n    " + std::string(text::trim(piece));
          // Must come before the removal below: npos + 1 wraps to 0, so nothing would be removed
          // and the last line would repeat until the count ran out.
          if (nl == std::string_view::npos) break;
          rest.remove_prefix(nl + 1);
        }
      }
    }
  }
  json::Object out;
  out.set("_mcpText", json::Value(std::move(text)));
  // The entries are moved out only here, because the count and the loop above still read them.
  out.set("entries", json::Value(json::Array(std::move(reply.entries))));
  return out;
}

}  // namespace tessarin::mcp::design
