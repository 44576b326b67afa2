// create_chat: a standalone chat or a side chat under a top-level chat, on
// this device, another device of the mesh or a Cloud machine, with an
// optional first prompt and a wait for its turn. The checks run in a fixed
// order and the first failure ends the call; once the engine has created
// the chat, later failures leave it in place.
#include <algorithm>

#include <fmt/format.h>

#include "api/chats/agent_reach.hpp"
#include "api/mutate/mutate_params.hpp"
#include "api/mutate/mutate_replies.hpp"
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

// A child never gets more access than the chat that creates it (the engine
// refuses it too, in the same words).
Result<doc::SandboxMode> child_sandbox(std::optional<doc::SandboxMode> asked, std::optional<doc::SandboxMode> caller) {
  if (!caller) return asked.value_or(doc::SandboxMode::WorkspaceWrite);
  if (!asked) return std::min(doc::SandboxMode::WorkspaceWrite, *caller);
  if (*asked > *caller) return fail(api::wider_child_text(*asked, *caller));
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

// The chats as one snapshot, read when the first reference needs it: the
// parent named, the calling chat and the parent's own row are found in it.
class ChatSnapshot {
public:
  explicit ChatSnapshot(EngineLink& link) : link_(link) {}

  rt::Awaitable<Result<api::ChatRowReply>> resolve(std::string_view reference) {
    if (!rows_) {
      auto read = co_await chat_rows(link_);
      if (!read) co_return std::unexpected(std::move(read.error()));
      rows_ = std::move(*read);
    }
    co_return resolve_chat(*rows_, reference);
  }

private:
  EngineLink& link_;
  std::optional<std::vector<api::ChatRowReply>> rows_;
};

// Where the new chat sits: its parent, and the sandbox of the chat that
// creates it (which bounds the child's).
struct Lineage {
  std::optional<std::string> parent;
  std::optional<doc::SandboxMode> caller_sandbox;
};

rt::Awaitable<Result<Lineage>> lineage(EngineLink& link, const CreateChatArgs& args) {
  const std::string parent_text = trimmed(args.parent);
  ChatSnapshot chats(link);
  Lineage out;
  if (args.kind == ChatKind::Chat) {
    if (!parent_text.empty()) co_return fail("kind chat cannot have a parent");
  } else {
    if (!parent_text.empty()) {
      auto named = co_await chats.resolve(parent_text);
      if (!named) co_return std::unexpected(std::move(named.error()));
      out.parent = named->id;
    } else if (link.chat_id()) {
      out.parent = *link.chat_id();
    }
    if (out.parent && out.parent->starts_with(voice_prefix)) out.parent.reset();
    if (args.kind == ChatKind::Side && !out.parent) co_return fail("kind side requires a parent or origin chat");
  }

  // A delegated chat creates no chats; its sandbox bounds its children's.
  if (link.chat_id() && !link.chat_id()->starts_with(voice_prefix)) {
    auto caller = co_await chats.resolve(*link.chat_id());
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    if (caller->parent_chat_id)
      co_return fail(std::string(api::delegated_creator_text));
    out.caller_sandbox = api::chat_sandbox(caller->config);
  }
  if (out.parent) {
    auto row = co_await chats.resolve(*out.parent);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (row->parent_chat_id)
      co_return fail(fmt::format("{} is itself a delegated chat: only top-level chats have side chats.",
                                 row->title ? *row->title : row->id));
  }
  co_return out;
}

// The target device's harness catalog and the harness the chat runs.
struct HarnessChoice {
  std::vector<HarnessRow> rows;
  doc::HarnessKind kind = doc::HarnessKind::ClaudeCode;
};

rt::Awaitable<Result<HarnessChoice>> choose_harness(EngineLink& link, const CreateChatArgs& args,
                                                    const std::string& target) {
  auto harnesses = co_await harness_rows(link, target);
  if (!harnesses) co_return std::unexpected(std::move(harnesses.error()));
  HarnessChoice out{std::move(*harnesses), doc::HarnessKind::ClaudeCode};
  if (!given(args.harness)) {
    if (!args.cloud) {
      auto picked = default_harness(out.rows);
      if (!picked) co_return std::unexpected(with_context(picked.error(), "device " + target));
      out.kind = *picked;
    }
    co_return out;
  }
  auto kind = parse_harness(*args.harness);
  if (!kind) co_return std::unexpected(std::move(kind.error()));
  out.kind = *kind;
  const std::string id = json::to_value(out.kind).as_string();
  if (args.cloud) {
    if (out.kind != doc::HarnessKind::ClaudeCode && out.kind != doc::HarnessKind::Codex)
      co_return fail("Cloud runs Codex and Claude Code only");
  } else if (std::ranges::none_of(out.rows, [&](const HarnessRow& r) { return r.kind == out.kind && named_available(r); })) {
    co_return fail(fmt::format("harness {} is not available on device {} (see list_harnesses with device)", id, target));
  }
  co_return out;
}

// A model named for a chat on a device must be one the harness offers there.
rt::Awaitable<Result<void>> check_model(EngineLink& link, const CreateChatArgs& args, doc::HarnessKind harness,
                                        const std::string& target) {
  if (!given(args.model) || args.cloud) co_return Result<void>();
  auto models = co_await model_rows(link, harness, target);
  if (!models) co_return std::unexpected(std::move(models.error()));
  if (std::ranges::any_of(*models, [&](const harness::Model& m) { return m.id == *args.model; }))
    co_return Result<void>();
  std::string ids;
  for (const auto& m : *models) ids += (ids.empty() ? "" : ", ") + m.id;
  co_return fail(fmt::format("model {} is not offered by {} on device {}; available: {}", *args.model,
                             json::to_value(harness).as_string(), target, ids));
}

Result<doc::ChatConfig> chat_config(const CreateChatArgs& args, doc::HarnessKind harness,
                                    std::optional<doc::SandboxMode> caller_sandbox) {
  doc::ChatConfig config;
  config.harness = harness;
  if (given(args.model)) config.model = args.model;
  if (given(args.reasoning)) {
    auto level = parse_reasoning(*args.reasoning);
    if (!level) return std::unexpected(std::move(level.error()));
    config.reasoning = *level;
  }
  std::optional<doc::SandboxMode> asked;
  if (given(args.sandbox)) {
    auto mode = parse_sandbox(*args.sandbox);
    if (!mode) return std::unexpected(std::move(mode.error()));
    asked = *mode;
  }
  auto sandbox = child_sandbox(asked, caller_sandbox);
  if (!sandbox) return std::unexpected(std::move(sandbox.error()));
  config.sandbox = *sandbox;
  return config;
}

// Where the chat runs: the folder asked for, else a dated scratch folder for
// a chat without a project on a device that has them, else the engine's
// choice (the project's folder or home).
rt::Awaitable<Result<std::optional<std::string>>> working_folder(EngineLink& link, const CreateChatArgs& args,
                                                                 const ResolvedProject& project,
                                                                 const std::string& chat_id) {
  if (given(args.cwd)) co_return std::optional(trimmed(args.cwd));
  if (project.space || args.cloud) co_return std::optional<std::string>();
  co_return co_await scratch_folder(link, project.device_id, chat_id);
}

// Where the created chat runs: the target device and folder, or for a Cloud
// chat the machine and folder the engine's reply names.
struct Placement {
  std::string device_id;
  std::optional<std::string> folder;
};

rt::Awaitable<Result<Placement>> create_in_engine(EngineLink& link, const api::CreateChat& create) {
  json::Value create_params = with_agent_origin(json::to_value(api::MutateParams(create)), link);
  auto created = co_await link.call(api::Method::Mutate, std::move(create_params));
  if (!created) co_return std::unexpected(std::move(created.error()));
  Placement out{create.device_id.value_or(""), create.cwd};
  if (create.cloud) {
    auto reply = read_reply_object<api::CreatedChatReply>(std::move(*created));
    if (!reply || !reply->device_id) co_return fail("the engine didn't name the Cloud machine");
    out.device_id = std::move(*reply->device_id);
    if (reply->cwd) out.folder = std::move(reply->cwd);
  }
  co_return out;
}

json::Value project_entry(const ResolvedProject& project) {
  if (!project.space) return json::Value();
  json::Object entry;
  entry.set("id", project.space->id);
  entry.set("name", proto::name_or_folder_name(project.space->name, project.space->path));
  entry.set("path", project.space->path);
  return entry;
}

// What create_chat answers before any prompt is sent.
json::Object created_result(const CreateChatArgs& args, const std::string& chat_id, const Lineage& lineage,
                            const Placement& placement, const ResolvedProject& project, const HarnessChoice& harness,
                            const doc::ChatConfig& config) {
  const std::string harness_id = json::to_value(harness.kind).as_string();
  json::Object out;
  out.set("chatId", chat_id);
  out.set("kind", lineage.parent ? "side" : "chat");
  out.set("deviceId", placement.device_id);
  out.set("project", project_entry(project));
  out.set("harness", harness_id);
  out.set("model", args.model ? json::Value(*args.model) : json::Value());
  out.set("reasoning", config.reasoning ? json::to_value(*config.reasoning) : json::Value());
  out.set("title", args.title ? json::Value(*args.title) : json::Value());
  out.set("parentChatId", lineage.parent ? json::Value(*lineage.parent) : json::Value());
  for (const auto& row : harness.rows)
    if (row.kind == harness.kind) {
      if (row.signed_in == false)
        out.set("warning", fmt::format("{} does not look signed in on this device, so its first turn may fail. Pick "
                                       "a connected harness (list_harnesses) if it does.",
                                       harness_id));
      break;
    }
  return out;
}

// The first prompt, sent as a run, and the wait for its turn when asked.
rt::Awaitable<Result<void>> first_prompt(McpTools& tools, const CreateChatArgs& args, api::ChatRowReply chat,
                                         const HarnessChoice& harness, const ResolvedProject& project,
                                         json::Object& out) {
  const std::optional<std::string> project_path = project.space ? std::optional(project.space->path) : std::nullopt;
  const std::optional<api::SessionEntry> no_row;
  auto sent = co_await queue_message(tools, *args.prompt, chat, harness.rows, "run", project_path, no_row);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  out.set("sent", std::move(*sent));
  auto turn = std::make_shared<const PendingTurn>();
  co_await tools.pending_turns.put(chat.id, turn);
  if (args.wait) {
    auto waited = co_await await_pending_turn(tools, wait_limit(args.timeout_secs), chat, turn);
    if (!waited) co_return std::unexpected(std::move(waited.error()));
    out.set("turn", std::move(*waited));
  }
  co_return Result<void>();
}

}  // namespace

rt::Awaitable<ToolOutcome> create_chat(McpTools& tools, CreateChatArgs args) {
  EngineLink& link = *tools.link;
  auto placed = co_await lineage(link, args);
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  auto project = co_await resolve_project(link, args.project, args.device);
  if (!project) co_return std::unexpected(std::move(project.error()));
  const std::string target = project->device_id;
  if (!args.cloud)
    if (auto allowed = co_await check_mesh(link, target); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto harness = co_await choose_harness(link, args, target);
  if (!harness) co_return std::unexpected(std::move(harness.error()));
  if (auto offered = co_await check_model(link, args, harness->kind, target); !offered)
    co_return std::unexpected(std::move(offered.error()));
  auto config = chat_config(args, harness->kind, placed->caller_sandbox);
  if (!config) co_return std::unexpected(std::move(config.error()));

  const std::string chat_id = uuid_text();
  auto folder = co_await working_folder(link, args, *project, chat_id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  api::CreateChat create{
      .chat_id = chat_id,
      .space_id = project->space ? std::optional(project->space->id) : std::nullopt,
      .device_id = target,
      .config = *config,
      .branch = given(args.branch) ? std::optional(trimmed(args.branch)) : std::nullopt,
      .cwd = std::move(*folder),
      .parent_chat_id = placed->parent,
      .cloud = args.cloud,
      .title = given(args.title) ? std::optional(trimmed(args.title)) : std::nullopt,
  };
  auto placement = co_await create_in_engine(link, create);
  if (!placement) co_return std::unexpected(std::move(placement.error()));

  json::Object out = created_result(args, chat_id, *placed, *placement, *project, *harness, *config);
  if (!given(args.prompt)) co_return json::Value(std::move(out));
  // The new chat has no session row yet: it is described from what was sent.
  api::ChatRowReply chat;
  chat.id = chat_id;
  chat.device_id = placement->device_id;
  chat.title = args.title;
  chat.cwd = placement->folder;
  chat.branch = args.branch;
  chat.config = *config;
  chat.space_id = create.space_id;
  chat.parent_chat_id = placed->parent;
  if (auto sent = co_await first_prompt(tools, args, std::move(chat), *harness, *project, out); !sent)
    co_return std::unexpected(std::move(sent.error()));
  co_return json::Value(std::move(out));
}

}  // namespace tessarin::mcp
