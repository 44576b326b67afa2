// create_chat: a standalone chat or a side chat under a top-level chat, on
// this device, another device of the mesh or a Cloud machine, with an
// optional first prompt and a wait for its turn. The checks run in a fixed
// order and the first failure ends the call; once the engine has created
// the chat, later failures leave it in place.
#include <algorithm>

#include <fmt/format.h>

#include "api/mutate/mutate_params.hpp"
#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "mcp/link/engine_reads.hpp"
#include "mcp/link/references.hpp"
#include "mcp/tools/chat_delivery.hpp"
#include "mcp/tools/chat_row.hpp"
#include "mcp/tools/delegation.hpp"
#include "mcp/tools/turn_waiter.hpp"
#include "proto/paths_and_schedules.hpp"

namespace tessarin::mcp {

namespace {

constexpr std::string_view voice_prefix = "voice-orchestrator-";
constexpr std::string_view scratch_capability = "projectless-scratch-v1";

bool given(const std::optional<std::string>& text) { return text && !text::trim(*text).empty(); }
std::string trimmed(const std::optional<std::string>& text) { return std::string(text::trim(text.value_or(""))); }

// The engine always lists the mock agent as switched off (it has no switch
// in Settings), so only its installation counts when a chat asks for it.
bool named_available(const HarnessRow& row) {
  return row.kind == doc::HarnessKind::Mock ? row.installed : row.available();
}

std::string sandbox_name(doc::SandboxMode mode) { return json::to_value(mode).as_string(); }

// A child never gets more access than the chat that creates it.
Result<doc::SandboxMode> child_sandbox(std::optional<doc::SandboxMode> asked, std::optional<doc::SandboxMode> caller) {
  if (!caller) return asked.value_or(doc::SandboxMode::WorkspaceWrite);
  if (!asked) return std::min(doc::SandboxMode::WorkspaceWrite, *caller);
  if (*asked > *caller)
    return fail(fmt::format("sandbox {} is wider than this chat's own ({}): a chat can't give the chats it creates "
                            "more access than it has",
                            sandbox_name(*asked), sandbox_name(*caller)));
  return *asked;
}

rt::Awaitable<Result<void>> check_mesh(EngineLink& link, const std::string& target) {
  auto local = co_await local_device_id(link);
  if (!local) co_return std::unexpected(std::move(local.error()));
  if (*local == target) co_return Result<void>();
  auto devices = co_await device_rows(link);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  std::string label = short_id(target);
  for (const auto& device : *devices)
    if (device.id == target) {
      label = device.name;
      break;
    }
  auto settings = co_await mesh_settings(link);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  if (auto allowed = settings->check_remote_start(target, label); !allowed)
    co_return fail(allowed.error().message() + " Do the work on this device, or ask the person.");
  co_return Result<void>();
}

rt::Awaitable<Result<std::optional<std::string>>> scratch_folder(EngineLink& link, const std::string& target,
                                                                 const std::string& chat_id) {
  auto devices = co_await device_rows(link);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  for (const auto& device : *devices)
    if (device.id == target && std::ranges::find(device.capabilities, scratch_capability) != device.capabilities.end())
      co_return std::optional(proto::dated_slug(chat_id, at_ms(link.clock().wall_ms())));
  co_return std::optional<std::string>();
}

}  // namespace

rt::Awaitable<ToolOutcome> create_chat(McpTools& tools, CreateChatArgs args) {
  EngineLink& link = *tools.link;
  const std::string parent_text = trimmed(args.parent);

  // Parent and kind.
  std::optional<std::string> parent;
  if (args.kind == ChatKind::Chat) {
    if (!parent_text.empty()) co_return fail("kind chat cannot have a parent");
  } else {
    if (!parent_text.empty()) {
      auto named = co_await resolve_chat(link, parent_text);
      if (!named) co_return std::unexpected(std::move(named.error()));
      parent = named->id;
    } else if (link.chat_id()) {
      parent = *link.chat_id();
    }
    if (parent && parent->starts_with(voice_prefix)) parent.reset();
    if (args.kind == ChatKind::Side && !parent) co_return fail("kind side requires a parent or origin chat");
  }

  // A delegated chat creates no chats; its sandbox bounds its children's.
  std::optional<doc::SandboxMode> caller_sandbox;
  if (link.chat_id() && !link.chat_id()->starts_with(voice_prefix)) {
    auto caller = co_await resolve_chat(link, *link.chat_id());
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    if (caller->parent_chat_id)
      co_return fail("A delegated chat can't create chats of its own. Do the work in this chat, or ask the chat "
                     "that started you.");
    caller_sandbox = caller->config ? caller->config->sandbox : doc::SandboxMode::WorkspaceWrite;
  }
  if (parent) {
    auto row = co_await resolve_chat(link, *parent);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (row->parent_chat_id)
      co_return fail(fmt::format("{} is itself a delegated chat: only top-level chats have side chats.",
                                 row->title ? *row->title : row->id));
  }

  auto project = co_await resolve_project(link, args.project, args.device);
  if (!project) co_return std::unexpected(std::move(project.error()));
  const std::string target = project->device_id;

  if (!args.cloud)
    if (auto allowed = co_await check_mesh(link, target); !allowed) co_return std::unexpected(std::move(allowed.error()));

  auto harnesses = co_await harness_rows(link, target);
  if (!harnesses) co_return std::unexpected(std::move(harnesses.error()));
  doc::HarnessKind harness = doc::HarnessKind::ClaudeCode;
  if (!given(args.harness)) {
    if (!args.cloud) {
      auto picked = default_harness(*harnesses);
      if (!picked) co_return std::unexpected(with_context(picked.error(), "device " + target));
      harness = *picked;
    }
  } else {
    auto kind = parse_harness(*args.harness);
    if (!kind) co_return std::unexpected(std::move(kind.error()));
    harness = *kind;
    const std::string id = json::to_value(harness).as_string();
    if (args.cloud) {
      if (harness != doc::HarnessKind::ClaudeCode && harness != doc::HarnessKind::Codex)
        co_return fail("Cloud runs Codex and Claude Code only");
    } else if (std::ranges::none_of(*harnesses, [&](const HarnessRow& r) { return r.kind == harness && named_available(r); })) {
      co_return fail(fmt::format("harness {} is not available on device {} (see list_harnesses with device)", id, target));
    }
  }
  const std::string harness_id = json::to_value(harness).as_string();

  if (given(args.model) && !args.cloud) {
    auto models = co_await model_rows(link, harness, target);
    if (!models) co_return std::unexpected(std::move(models.error()));
    if (std::ranges::none_of(*models, [&](const harness::Model& m) { return m.id == *args.model; })) {
      std::string ids;
      for (const auto& m : *models) ids += (ids.empty() ? "" : ", ") + m.id;
      co_return fail(fmt::format("model {} is not offered by {} on device {}; available: {}", *args.model, harness_id,
                                 target, ids));
    }
  }

  doc::ChatConfig config;
  config.harness = harness;
  if (given(args.model)) config.model = args.model;
  if (given(args.reasoning)) {
    auto level = parse_reasoning(*args.reasoning);
    if (!level) co_return std::unexpected(std::move(level.error()));
    config.reasoning = *level;
  }
  std::optional<doc::SandboxMode> asked;
  if (given(args.sandbox)) {
    auto mode = parse_sandbox(*args.sandbox);
    if (!mode) co_return std::unexpected(std::move(mode.error()));
    asked = *mode;
  }
  auto sandbox = child_sandbox(asked, caller_sandbox);
  if (!sandbox) co_return std::unexpected(std::move(sandbox.error()));
  config.sandbox = *sandbox;
  const std::string chat_id = uuid_text();

  std::optional<std::string> folder;
  if (given(args.cwd)) {
    folder = trimmed(args.cwd);
  } else if (!project->space && !args.cloud) {
    auto scratch = co_await scratch_folder(link, target, chat_id);
    if (!scratch) co_return std::unexpected(std::move(scratch.error()));
    folder = std::move(*scratch);
  }
  api::CreateChat create{
      .chat_id = chat_id,
      .space_id = project->space ? std::optional(project->space->id) : std::nullopt,
      .device_id = target,
      .config = config,
      .branch = given(args.branch) ? std::optional(trimmed(args.branch)) : std::nullopt,
      .cwd = folder,
      .parent_chat_id = parent,
      .cloud = args.cloud,
  };
  json::Value create_params = with_agent_origin(json::to_value(api::MutateParams(create)), link);
  auto created = co_await link.call("Mutate", std::move(create_params));
  if (!created) co_return std::unexpected(std::move(created.error()));
  std::string device_id = target;
  if (args.cloud) {
    const json::Value* machine = created->is_object() ? created->find("deviceId") : nullptr;
    if (!machine || !machine->is_string()) co_return fail("the engine didn't name the Cloud machine");
    device_id = machine->as_string();
    if (const json::Value* cwd = created->find("cwd"); cwd && cwd->is_string()) folder = cwd->as_string();
  }

  if (given(args.title)) {
    api::RenameChat rename{chat_id, trimmed(args.title)};
    json::Value rename_params = json::to_value(api::MutateParams(rename));
    auto renamed = co_await link.call("Mutate", std::move(rename_params));
    if (!renamed) co_return std::unexpected(std::move(renamed.error()));
  }

  json::Object out;
  out.set("chatId", chat_id);
  out.set("kind", parent ? "side" : "chat");
  out.set("deviceId", device_id);
  if (project->space) {
    json::Object entry;
    entry.set("id", project->space->id);
    entry.set("name", proto::name_or_folder_name(project->space->name, project->space->path));
    entry.set("path", project->space->path);
    out.set("project", std::move(entry));
  } else {
    out.set("project", json::Value());
  }
  out.set("harness", harness_id);
  out.set("model", args.model ? json::Value(*args.model) : json::Value());
  out.set("reasoning", config.reasoning ? json::to_value(*config.reasoning) : json::Value());
  out.set("title", args.title ? json::Value(*args.title) : json::Value());
  out.set("parentChatId", parent ? json::Value(*parent) : json::Value());
  for (const auto& row : *harnesses)
    if (row.kind == harness) {
      if (row.signed_in == false)
        out.set("warning", fmt::format("{} does not look signed in on this device, so its first turn may fail. Pick "
                                       "a connected harness (list_harnesses) if it does.",
                                       harness_id));
      break;
    }

  if (!given(args.prompt)) co_return json::Value(std::move(out));
  // The new chat has no session row yet: it is described from what was sent.
  api::ChatRowReply chat;
  chat.id = chat_id;
  chat.device_id = device_id;
  chat.title = args.title;
  chat.cwd = folder;
  chat.branch = args.branch;
  chat.config = config;
  chat.space_id = create.space_id;
  chat.parent_chat_id = parent;
  const std::optional<std::string> project_path =
      project->space ? std::optional(project->space->path) : std::nullopt;
  const std::optional<api::SessionEntry> no_row;
  auto sent = co_await queue_message(tools, *args.prompt, chat, *harnesses, "run", project_path, no_row);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  out.set("sent", std::move(*sent));
  auto turn = std::make_shared<const PendingTurn>();
  co_await tools.pending_turns.put(chat_id, turn);
  if (args.wait) {
    auto waited = co_await await_pending_turn(tools, wait_limit(args.timeout_secs), chat, turn);
    if (!waited) co_return std::unexpected(std::move(waited.error()));
    out.set("turn", std::move(*waited));
  }
  co_return json::Value(std::move(out));
}

}  // namespace tessarin::mcp
