/*
 * Opens a conversation with an ACP agent and returns a configured session or the error that ended
 * the attempt. The initialize reply is kept throughout, because it decides between load and
 * resume, names the sign-in method and supplies fallback commands. A loop then restores or creates
 * a session, and a sign-in failure can lead to one authenticate request and a second pass. The
 * reply that opened the session gives up its command list before it is moved into the
 * configuration step, so those two steps can't be swapped.
 */
#include "harness/acp/handshake.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/version.hpp"
#include "harness/acp/normalizer.hpp"
#include "harness/acp/session_config.hpp"
#include "harness/acp/setup_request.hpp"

namespace tessarin::harness::acp {

namespace {

constexpr std::string_view log_target = "tessarin_harness::acp";

// A missing key, a null or a value of another type counts as false, so a capability is on only
// when the agent sends a literal true.
bool is_true(const json::Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

// Follows the keys one object at a time and gives null at the first one missing. The result points
// into `root`, which has to stay alive and unchanged while it is used.
const json::Value* path(const json::Value& root, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &root;
  for (auto key : keys) {
    at = at->find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool is_protocol(const HarnessError& error) { return std::holds_alternative<HarnessError::Protocol>(error.value()); }

// The code is looked for in the error's text, so this depends on the exact wording "(code
// -32000)"; another format there would switch off the sign-in path.
bool needs_sign_in(const HarnessError& error) { return is_protocol(error) && contains(error.text(), "(code -32000)"); }

// Tells a session the agent no longer has from a failure worth trying again. -32601 is JSON-RPC's
// "method not found", so an agent that can't restore sessions at all also gets a new one. The text
// is lowercased first, hence the words compared here must be lowercase.
bool session_gone(const HarnessError& error, HarnessKind kind) {
  if (!is_protocol(error)) return false;
  const auto text = text::ascii_lower(error.text());
  for (auto word : {"(code -32002)", "(code -32601)", "session not found", "unknown session", "no such session"})
    if (contains(text, word)) return true;
  return kind == HarnessKind::Grok && contains(text, "path not found") && contains(text, "fs_not_found");
}

std::vector<doc::SlashCommand> commands_in(const json::Value& reply) {
  // The reply itself is the first of the four levels, so the list may sit at most three objects
  // below it.
  const auto* found = find_available_commands(reply, 4);
  if (found == nullptr) return {};
  json::Value list(*found);
  return available_commands(&list);
}

}  // namespace

json::Object initialize_params(HarnessKind kind) {
  json::Object client_info;
  client_info.set("name", "tessarin");
  client_info.set("title", "Tessarin");
  client_info.set("version", std::string(version));
  json::Object fs;
  // Declining file access and terminals tells the agent not to send the client requests for them.
  fs.set("readTextFile", false);
  fs.set("writeTextFile", false);
  json::Object capabilities;
  capabilities.set("fs", std::move(fs));
  capabilities.set("terminal", false);
  if (kind == HarnessKind::Devin) {
    json::Object meta;
    meta.set(std::string(devin_vendor) + "/subagentSupport", true);
    capabilities.set("_meta", std::move(meta));
  }
  json::Object params;
  params.set("protocolVersion", 1);
  params.set("clientInfo", std::move(client_info));
  params.set("clientCapabilities", std::move(capabilities));
  return params;
}

// Searches depth first: an object's own list wins over deeper ones, and members are tried in their
// stored order. A key of that name whose value isn't an array is passed over, and arrays aren't
// entered. `depth` drops by one per level, which bounds the recursion on a deeply nested reply.
// The result points into `value`.
const json::Array* find_available_commands(const json::Value& value, std::uint8_t depth) {
  if (depth == 0 || !value.is_object()) return nullptr;
  if (const auto* own = value.find("availableCommands"); own != nullptr && own->is_array()) return &own->as_array();
  for (const auto& member : value.as_object().entries)
    if (const auto* found = find_available_commands(member.value, static_cast<std::uint8_t>(depth - 1))) return found;
  return nullptr;
}

// Shared by session/new, session/load and session/resume; for the last two the handshake adds the
// sessionId. With no server to offer, mcpServers is still sent, as an empty list.
json::Object session_params(const SessionStart& start) {
  json::Object params;
  params.set("cwd", start.cwd);
  json::Array servers;
  if (start.mcp_server) {
    json::Object server;
    server.set("name", start.mcp_server->name);
    server.set("command", start.mcp_server->command);
    json::Array args;
    for (const auto& arg : start.mcp_server->args) args.emplace_back(arg);
    server.set("args", std::move(args));
    // The map goes out as a list of pairs: A=1 becomes {"name": "A", "value": "1"}.
    json::Array env;
    for (const auto& [name, value] : start.mcp_server->env) {
      json::Object entry;
      entry.set("name", name);
      entry.set("value", value);
      env.emplace_back(std::move(entry));
    }
    server.set("env", std::move(env));
    servers.emplace_back(std::move(server));
  }
  params.set("mcpServers", std::move(servers));
  return params;
}

// `input` is held by value in the coroutine frame, so references to its agent stay good across the
// awaits. `incoming` and the clock are borrowed and have to outlive the task.
rt::Awaitable<HandshakeResult> handshake(HandshakeInput input, rt::Receiver<JsonRpcIncoming>& incoming) {
  const auto& agent = input.agent;
  const auto& name = agent.display_name;
  const auto& clock = input.clock.get();
  auto initializing =
      setup_request(input.client, incoming, "initialize", initialize_params(agent.kind), clock, SetupLimit{std::nullopt, {}});
  auto initialized = co_await std::move(initializing);
  if (!initialized) co_return std::move(initialized.error());
  // Read again on a second pass, and the pointers taken from it below reach inside it, so it stays
  // in place until the loop is done.
  const json::Value init = std::move(*initialized);
  HandshakeOutcome outcome;
  outcome.steering_supported = is_true(path(init, {"_meta", "steering", "supported"}));
  outcome.image_prompts = is_true(path(init, {"agentCapabilities", "promptCapabilities", "image"}));
  const auto init_commands = commands_in(init);

  bool authenticated = false;
  std::optional<std::string> resume = input.start.resume;
  json::Value reply;
  // Runs at most twice. A pass ends in an opened session, an error or a successful authenticate,
  // which sets `authenticated` and so makes the next sign-in failure final.
  for (;;) {
    std::optional<HarnessError> failure;
    bool opened = false;
    if (resume) {
      const bool load = is_true(path(init, {"agentCapabilities", "loadSession"}));
      const auto* resume_cap = path(init, {"agentCapabilities", "sessionCapabilities", "resume"});
      const bool can_resume = resume_cap != nullptr && !resume_cap->is_null();
      // With both capabilities, Antigravity resumes and the other agents load. With resume alone
      // the method is session/resume; with neither it is session/load, whose "method not found"
      // answer then leads to a new session.
      const std::string method =
          (can_resume && (!load || agent.kind == HarnessKind::Antigravity)) ? "session/resume" : "session/load";
      auto params = session_params(input.start);
      params.set("sessionId", *resume);
      // A load replays the history and may take long; a resume is bounded
      // by the caller's limit alone.
      SetupLimit bound{std::nullopt, {}};
      if (method == "session/load") {
        // The cast drops fractions for the message alone: a limit of 1500 ms reads "1s" but still
        // runs in full.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(agent.timings.replay).count();
        bound = SetupLimit{agent.timings.replay,
                           fmt::format("session/load: the history replay did not finish within {}s", secs)};
      }
      auto requesting = setup_request(input.client, incoming, method, std::move(params), clock, std::move(bound));
      auto restored = co_await std::move(requesting);
      if (restored) {
        outcome.session_id = *resume;
        reply = std::move(*restored);
        opened = true;
      } else if (needs_sign_in(restored.error())) {
        // Storing the failure skips session/new below, and `resume` stays set, so the pass after
        // the sign-in asks for the same session again.
        failure = std::move(restored.error());
      } else if (session_gone(restored.error(), agent.kind)) {
        const auto text = restored.error().text();
        LOG_DEBUG(log_target, fmt::format("{} failed (starting fresh): {}", method, text));
        doc::AgentEvent notice = doc::event::Error{fmt::format(
            "{} could not restore session {}; starting a new session without the previous context: {}", name, *resume,
            text)};
        (void)co_await input.events.send(std::move(notice));
        // Without the id this same pass goes on to session/new, and a later pass after a sign-in
        // doesn't try the lost session again.
        resume.reset();
      } else {
        // A failure that doesn't say the session is gone ends the handshake rather than opening an
        // empty session, so the earlier context can still be restored.
        co_return HarnessError::protocol(fmt::format("{} could not restore session {}; the next message tries again: {}",
                                                     name, *resume, restored.error().text()));
      }
    }
    if (!opened && !failure) {
      auto requesting = setup_request(input.client, incoming, "session/new", session_params(input.start), clock);
      auto created = co_await std::move(requesting);
      if (created) {
        const auto* id = created->find("sessionId");
        if (id == nullptr || !id->is_string() || id->as_string().empty())
          co_return HarnessError::protocol("session/new returned no sessionId");
        outcome.session_id = id->as_string();
        reply = std::move(*created);
        opened = true;
      } else {
        failure = std::move(created.error());
      }
    }
    if (opened) break;
    // `failure` holds a value here: a pass that opened no session has stored the error of its
    // restore or of its session/new.
    if (!needs_sign_in(*failure)) co_return std::move(*failure);
    if (agent.default_auth_method)
      co_return HarnessError::protocol(fmt::format(
          "{0} isn't signed in. Open Settings \xe2\x86\x92 Providers \xe2\x86\x92 {0} and connect an account.", name));
    if (authenticated) co_return HarnessError::protocol(fmt::format("{} isn't signed in: {}", name, failure->text()));
    const auto* method_id = path(init, {"_meta", "defaultAuthMethodId"});
    // The default method's id must also appear in the agent's authMethods; an id with no entry
    // there is treated as no method at all.
    const json::Value* entry = nullptr;
    if (method_id != nullptr && method_id->is_string())
      if (const auto* methods = init.find("authMethods"); methods != nullptr && methods->is_array())
        for (const auto& m : methods->as_array())
          if (const auto* id = m.find("id"); id != nullptr && id->is_string() && id->as_string() == method_id->as_string()) {
            entry = &m;
            break;
          }
    if (entry == nullptr) co_return HarnessError::protocol(fmt::format("{} isn't signed in: {}", name, failure->text()));
    // A method whose type is missing or isn't a string is tried like "agent". Another type is
    // named in the message with spaces for underscores, so "env_var" reads "env var".
    if (const auto* type = entry->find("type"); type != nullptr && type->is_string() && type->as_string() != "agent") {
      auto shown = type->as_string();
      std::replace(shown.begin(), shown.end(), '_', ' ');
      co_return HarnessError::protocol(fmt::format(
          "{} isn't signed in, and its sign-in ({}) can't run inside a chat. Sign in from a terminal, then send the "
          "message again.",
          name, shown));
    }
    json::Object params;
    params.set("methodId", method_id->as_string());
    auto authenticating = setup_request(input.client, incoming, "authenticate", std::move(params), clock);
    auto signed_in = co_await std::move(authenticating);
    if (!signed_in) co_return HarnessError::protocol(fmt::format("{} isn't signed in: {}", name, signed_in.error().text()));
    authenticated = true;
  }
  outcome.commands = commands_in(reply);
  // Agents may list their commands in the initialize reply instead of the session's, so an empty
  // list falls back to that one.
  if (outcome.commands.empty()) outcome.commands = init_commands;
  ConfigStep step{agent.kind, [&agent](std::optional<ReasoningLevel> level) { return agent.reasoning_values(level); },
                  agent.fold_effort_variants, input.devin, agent.discovery_timeout};
  auto configuring = apply_session_config(input.client, incoming, std::move(reply), chat_config(input.start),
                                          std::move(step), outcome.session_id, clock);
  auto configured = co_await std::move(configuring);
  if (!configured) co_return std::move(configured.error());
  outcome.config = std::move(*configured);
  co_return outcome;
}

}  // namespace tessarin::harness::acp
