// The params of the design methods (`DesignOpen`, `DesignScreenshot`,
// `DesignConsole`, `DesignSelection`, `ReadDesignAsset`,
// `WriteDesignCanvas`, `WriteDesignExport`), the window's answers
// (`DesignRespond`) and page reports (`DesignReport`), and the HTML page
// methods (`PublishHtml`, `PreviewHtml`). Keys not listed are ignored.
// Beside them the replies that the engine sends and the MCP bridge reads
// (`DesignSelection`, `PreviewHtml`).
//
// A viewport is carried as the JSON value it came as and read by
// `read_viewport` before anything else is done with the call, so its
// refusal is a "bad params: " error like any other reading error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessarin::api::design {

enum class ViewportPreset { Fit, Desktop, Tablet, Mobile };
TESSARIN_JSON_ENUM(ViewportPreset, (Fit, "fit"), (Desktop, "desktop"), (Tablet, "tablet"), (Mobile, "mobile"));

// A preset, or a width from 240 to 3840 CSS px.
struct DesignViewport : std::variant<ViewportPreset, std::uint32_t> {
  using variant::variant;
};
TESSARIN_JSON_UNTAGGED(DesignViewport, "DesignViewport");

inline constexpr std::string_view viewport_refusal =
    "viewport must be fit, desktop, tablet, mobile or a width from 240 to 3840 CSS px";

// A number, or a text: a preset name in any case with white space around,
// or a number with trailing "px"; null (or nothing) is no viewport.
Result<std::optional<DesignViewport>> read_viewport(const std::optional<json::Value>& value);

struct ChatParams {
  std::string chat_id;
};
TESSARIN_JSON_RECORD(ChatParams, "ChatParams", (chat_id, "chatId", required));

struct OpenParams {
  std::string chat_id;
  std::optional<std::string> path;
  bool canvas = false;
  std::optional<json::Value> viewport;
};
TESSARIN_JSON_RECORD(OpenParams, "OpenParams", (chat_id, "chatId", required), (path, "path", optional),
                     (canvas, "canvas", defaulted), (viewport, "viewport", nullable));

struct ScreenshotParams {
  std::string chat_id;
  std::optional<std::string> path;
  std::optional<json::Value> viewport;
  bool full_page = false;
};
TESSARIN_JSON_RECORD(ScreenshotParams, "ScreenshotParams", (chat_id, "chatId", required), (path, "path", optional),
                     (viewport, "viewport", nullable), (full_page, "fullPage", defaulted));

struct ConsoleParams {
  std::string chat_id;
  bool clear = false;
};
TESSARIN_JSON_RECORD(ConsoleParams, "ConsoleParams", (chat_id, "chatId", required), (clear, "clear", defaulted));

struct AssetParams {
  std::string chat_id;
  std::string path;
};
TESSARIN_JSON_RECORD(AssetParams, "AssetParams", (chat_id, "chatId", required), (path, "path", required));

struct CanvasParams {
  std::string chat_id;
  std::string text;
  std::optional<std::string> expected_hash;
};
TESSARIN_JSON_RECORD(CanvasParams, "CanvasParams", (chat_id, "chatId", required), (text, "text", required),
                     (expected_hash, "expectedHash", optional));

struct ExportParams {
  std::string chat_id;
  std::string path;
  std::string base64;
};
TESSARIN_JSON_RECORD(ExportParams, "ExportParams", (chat_id, "chatId", required), (path, "path", required),
                     (base64, "base64", required));

// One console line of a rendered page, as the window gives it.
struct PageConsoleEntry {
  std::string level;
  std::string message;
  std::optional<std::string> source;
  std::optional<std::uint32_t> line;
};
TESSARIN_JSON_RECORD(PageConsoleEntry, "PageConsoleEntry", (level, "level", required),
                     (message, "message", required), (source, "source", default_absent),
                     (line, "line", default_absent));

// The window's answer to one design request.
struct DesignResponse {
  std::string request_id;
  bool ok = false;
  std::optional<std::string> mime;
  std::optional<std::string> base64;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> error;
  std::optional<float> content_height;
  std::optional<std::vector<PageConsoleEntry>> console;
};
TESSARIN_JSON_RECORD(DesignResponse, "DesignResponse", (request_id, "requestId", required), (ok, "ok", required),
                     (mime, "mime", default_absent), (base64, "base64", default_absent),
                     (width, "width", default_absent), (height, "height", default_absent),
                     (error, "error", default_absent), (content_height, "contentHeight", default_absent),
                     (console, "console", default_absent));

// A page report: every key but `chatId` and `kind`, in the order sent, is
// its body.
struct Report {
  std::string chat_id;
  std::string kind;
  json::OrderedMap<json::Value> details;
};
TESSARIN_JSON_RECORD(Report, "Report", (chat_id, "chatId", required), (kind, "kind", required),
                     (details, "details", flatten));

struct PublishHtmlParams {
  std::string chat_id;
  std::string title;
  std::string html;
};
TESSARIN_JSON_RECORD(PublishHtmlParams, "PublishHtmlParams", (chat_id, "chatId", required),
                     (title, "title", required), (html, "html", required));

struct PreviewHtmlParams {
  std::string chat_id;
  std::string html;
  std::optional<std::uint32_t> width;
  std::optional<std::string> appearance;
};
TESSARIN_JSON_RECORD(PreviewHtmlParams, "PreviewHtmlParams", (chat_id, "chatId", required),
                     (html, "html", required), (width, "width", optional), (appearance, "appearance", optional));

// ---- Replies ----

// The element the user last picked, as the window reported it; absent
// until one was picked.
struct SelectionReply {
  std::optional<json::Value> selection;
};
TESSARIN_JSON_RECORD(SelectionReply, "SelectionReply", (selection, "selection", optional));

// A rendered page: its picture, its size, and its console.
struct PreviewReply {
  std::string mime;
  std::string base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t content_height = 0;
  std::vector<PageConsoleEntry> console;
};
TESSARIN_JSON_RECORD(PreviewReply, "PreviewReply", (mime, "mime", required), (base64, "base64", required),
                     (width, "width", required), (height, "height", required),
                     (content_height, "contentHeight", required), (console, "console", required));

}  // namespace tessarin::api::design
