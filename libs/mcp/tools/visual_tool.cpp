// show_visual: the asset files read and encoded here, one at a time, then
// the script published into this chat's running turn by the engine, which
// test-runs it first.
#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <map>
#include <set>

#include "api/visuals/visual_params.hpp"
#include "base/bytes/base64.hpp"
#include "base/fs/regular_file.hpp"
#include "base/json/codec.hpp"
#include "base/json/record.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "mcp/tools/html_page.hpp"
#include "mcp/tools/mcp_tools.hpp"
#include "mcp/tools/handlers.hpp"

namespace tessarin::mcp {

namespace {

// Sizes count raw bytes, before base64 makes them about a third larger. The total is far below 16
// times the single-file limit, so two 8 MB files are already too much.
constexpr std::size_t max_assets = 16;
constexpr std::uintmax_t max_asset_bytes = 8 * 1024 * 1024;
constexpr std::uintmax_t max_total_bytes = 10 * 1024 * 1024;

struct ShowVisualArgs {
  std::string script;
  std::string title;
  std::map<std::string, std::string> assets;  // name -> path
};
TESSARIN_JSON_RECORD(ShowVisualArgs, "ShowVisualArgs", (script, "script", required), (title, "title", required),
                     (assets, "assets", defaulted));

// Accepts ASCII only, since bytes of other characters match none of the ranges. "chart-1.png"
// passes; an empty name, ".env", ".." and "a/b" fail.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// One asset's bytes: the path resolved inside the working folder (the
// folder the agent runs in), its metadata, then at most one byte past the
// limit.
Result<std::string> read_asset(const std::string& name, const std::string& path) {
  // Keeps the agent's message about the asset and its path, with the system's reason attached as
  // the cause.
  auto unreadable = [&](const std::error_code& ec) {
    return fail(Error(fmt::format("asset '{}': can't read {}", name, path)).caused_by(Error(ec.message())));
  };
  std::error_code ec;
  const auto folder = std::filesystem::current_path(ec);
  if (ec) return fail("Can't find your working directory: " + ec.message());
  auto inside = html::resolve_inside(folder, path);
  if (!inside) {
    // The error is one of two kinds: a system error code means the path couldn't be resolved,
    // anything else that it lies outside the folder.
    if (const auto* why = std::get_if<std::error_code>(&inside.error())) return unreadable(*why);
    return fail(html::asset_outside_message(name, path));
  }
  // Resolved: a link put in its place since is not followed.
  auto bytes = fs::read_regular_file(*inside, {.cap = max_asset_bytes, .final_link = fs::FinalLink::refuse});
  if (bytes) return std::move(*bytes);
  // Each failure gets wording that names the asset. A final link is reported with the same message
  // as a path outside the folder.
  switch (bytes.error().kind) {
    case fs::RegularFailure::not_regular: return fail(fmt::format("asset '{}': {} is not a file", name, path));
    // Shifting right by 20 turns bytes into MB: 8388608 becomes 8.
    case fs::RegularFailure::too_large: return fail(fmt::format("asset '{}' is over {} MB", name, max_asset_bytes >> 20));
    case fs::RegularFailure::link: return fail(html::asset_outside_message(name, path));
    default: return unreadable(bytes.error().error.code());
  }
}

// Checks run from cheap to costly: arguments, chat, asset count, then each file in turn. Any
// failure returns before the engine call, so a visual is never published with some of its assets
// left out.
rt::Awaitable<ToolOutcome> show_visual(McpTools& tools, std::string, json::Value arguments) {
  auto args = json::read<ShowVisualArgs>(arguments);
  if (!args) co_return std::unexpected(Error("invalid arguments: " + args.error().message()));
  auto chat_id = require(tools.link->chat_id(), "show_visual only works from an agent Tessarin launched in a chat");
  if (!chat_id) co_return std::unexpected(std::move(chat_id.error()));
  if (args->assets.size() > max_assets)
    co_return std::unexpected(Error(fmt::format("a visual takes at most {} assets", max_assets)));

  std::map<std::string, std::string> encoded;
  std::set<std::string> seen;
  std::uintmax_t total = 0;
  for (const auto& [name, path] : args->assets) {
    if (!is_plain_name(name))
      co_return std::unexpected(
          Error(fmt::format("asset name '{}' must be a plain file name (letters, digits, '.', '-', '_')", name)));
    // The map already rules out identical names, so this catches only pairs such as "Logo.png" and
    // "logo.png". Lowering ASCII letters is enough because is_plain_name has refused all others.
    if (!seen.insert(text::ascii_lower(name)).second)
      co_return std::unexpected(Error(fmt::format("asset names must differ by more than case ('{}')", name)));
    // Captures copies, so the closure owns its strings and doesn't depend on references into the
    // argument map. The blocking file access is then handed to run_blocking rather than done on
    // this task.
    auto work = [name, path] { return read_asset(name, path); };
    auto bytes = co_await rt::run_blocking(std::move(work));
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    total += bytes->size();
    // Tested after each read and before encoding, so reading stops at the file that crosses the
    // limit: with 9 MB taken, a 2 MB file is read and then refused.
    if (total > max_total_bytes)
      co_return std::unexpected(Error(fmt::format("a visual's assets total at most {} MB", max_total_bytes >> 20)));
    auto text = bytes::base64_encode(*bytes);
    encoded.insert_or_assign(name, std::move(text));
  }

  // The title and script are moved out only here, once the loop over the same arguments is done.
  api::visuals::PublishVisualParams params{.chat_id = std::move(*chat_id),
                                           .title = std::move(args->title),
                                           .script = std::move(args->script),
                                           .assets = std::move(encoded)};
  auto reply = co_await tools.link->call(api::Method::PublishVisual, std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  json::Object out;
  // The engine's reply is passed on whole; the message beside it is an instruction to the agent.
  out.set("visual", std::move(*reply));
  out.set("message", json::Value("Shown to the reader above your reply. Don't mention or describe the visual; reply "
                                 "with only what it doesn't already say."));
  co_return json::Value(std::move(out));
}

}  // namespace

namespace handlers {

const ToolHandler show_visual = &mcp::show_visual;

}  // namespace handlers

}  // namespace tessarin::mcp
