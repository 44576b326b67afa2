// show_html and html_preview: the page prepared here (read, checked,
// images inlined), then published into this chat's running turn or
// rendered for the agent alone by the engine and the desktop window.
#include <unistd.h>

#include <array>
#include <filesystem>

#include "api/design/design_params.hpp"
#include "base/json/codec.hpp"
#include "base/json/record.hpp"
#include "base/runtime/blocking.hpp"
#include "mcp/tools/design_call.hpp"
#include "mcp/tools/html_page.hpp"
#include "mcp/tools/mcp_tools.hpp"
#include "mcp/tools/handlers.hpp"

namespace tessarin::mcp {

namespace {

// show_html's arguments. Only the title is required here; that exactly one of html and path is
// given is left to prepare_page.
struct ShowArgs {
  std::optional<std::string> html;
  std::optional<std::string> path;
  std::map<std::string, std::string> assets;
  std::string title;
};
TESSARIN_JSON_RECORD(ShowArgs, "ShowArgs", (html, "html", optional), (path, "path", optional),
                     (assets, "assets", defaulted), (title, "title", required));

// html_preview's arguments. Width and appearance are passed on only when given, and aren't checked
// here.
struct PreviewArgs {
  std::optional<std::string> html;
  std::optional<std::string> path;
  std::map<std::string, std::string> assets;
  std::optional<std::uint32_t> width;
  std::optional<std::string> appearance;
};
TESSARIN_JSON_RECORD(PreviewArgs, "PreviewArgs", (html, "html", optional), (path, "path", optional),
                     (assets, "assets", defaulted), (width, "width", optional), (appearance, "appearance", optional));

// Runs prepare_page on the blocking pool, since it reads files. The source is taken by value and
// moved into the work, so the job owns its data while this coroutine is suspended.
rt::Awaitable<Result<std::string>> prepared(html::PageSource source) {
  auto work = [source = std::move(source)]() -> Result<std::string> {
    std::error_code ec;
    // The process's working directory is the folder that page and asset paths must lie in. It is
    // asked for on each call, not remembered.
    auto folder = std::filesystem::current_path(ec);
    if (ec) return fail("Can't find your working directory: " + ec.message());
    auto page = html::prepare_page(source, folder);
    if (!page) return fail(std::move(page.error()));
    return std::move(*page);
  };
  auto page = co_await rt::run_blocking(std::move(work));
  if (!page) co_return std::unexpected(std::move(page.error()));
  co_return std::move(*page);
}

// Serves both tools: the name "show_html" publishes, and any other name is handled as a preview.
// Arguments are read and the page prepared before the engine is called, so a bad page sends it
// nothing.
rt::Awaitable<ToolOutcome> html_tool(McpTools& tools, std::string name, json::Value arguments) {
  // Tested first, and for the preview too, because both requests carry the chat id.
  auto chat_id = require(tools.link->chat_id(), name + " only works from an agent Tessarin launched in a chat");
  if (!chat_id) co_return std::unexpected(std::move(chat_id.error()));
  const bool show = name == "show_html";
  json::Object params;
  params.set("chatId", json::Value(*chat_id));
  html::PageSource source;
  if (show) {
    auto args = json::read<ShowArgs>(arguments);
    if (!args) co_return std::unexpected(Error("show_html's arguments are invalid").caused_by(args.error()));
    source = {std::move(args->html), std::move(args->path), std::move(args->assets)};
    auto page = co_await prepared(std::move(source));
    if (!page) co_return std::unexpected(std::move(page.error()));
    params.set("title", json::Value(std::move(args->title)));
    params.set("html", json::Value(std::move(*page)));
    auto reply = co_await design::call(tools, api::Method::PublishHtml, json::Value(std::move(params)));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    json::Object out;
    // The engine's reply is passed on unchanged under "page", beside the advice to the agent.
    out.set("page", std::move(*reply));
    out.set("message", json::Value("Shown as a picture to readers on macOS with a tested WebKit; anywhere else the "
                                   "reader sees only its title. Don't repeat the page, but say its main point in "
                                   "your reply."));
    co_return json::Value(std::move(out));
  }
  auto args = json::read<PreviewArgs>(arguments);
  if (!args) co_return std::unexpected(Error("html_preview's arguments are invalid").caused_by(args.error()));
  source = {std::move(args->html), std::move(args->path), std::move(args->assets)};
  auto page = co_await prepared(std::move(source));
  if (!page) co_return std::unexpected(std::move(page.error()));
  params.set("html", json::Value(std::move(*page)));
  // Still valid after the moves above, which took only html, path and assets out of `args`.
  if (args->width) params.set("width", json::Value(*args->width));
  if (args->appearance) params.set("appearance", json::Value(*args->appearance));
  auto reply = co_await design::call(tools, api::Method::PreviewHtml, json::Value(std::move(params)));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Unlike the publish reply, this one is read into a typed record, because its fields are
  // rearranged below.
  auto preview = read_reply_object<api::design::PreviewReply>(std::move(*reply));
  if (!preview) co_return std::unexpected(Error("PreviewHtml reply").caused_by(preview.error()));
  // MIME type and base64 data travel together in an object of their own, apart from the height and
  // console output.
  json::Object image;
  image.set("mimeType", json::Value(std::move(preview->mime)));
  image.set("data", json::Value(std::move(preview->base64)));
  json::Object out;
  out.set("_mcpImage", json::Value(std::move(image)));
  out.set("contentHeight", json::Value(std::uint64_t{preview->content_height}));
  out.set("console", json::to_value(preview->console));
  co_return json::Value(std::move(out));
}

}  // namespace

namespace handlers {

// A const at namespace scope is private to its source file by default. The extern declaration in
// handlers.hpp, included above, is what lets other files link to this one.
const ToolHandler html_pages = &mcp::html_tool;

}  // namespace handlers

}  // namespace tessarin::mcp
