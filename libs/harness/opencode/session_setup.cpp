#include "harness/opencode/session_setup.hpp"

#include <algorithm>

#include "base/json/codec.hpp"
#include "proto/invocation/invocation.hpp"
#include "proto/invocation/prompt_expansion.hpp"

namespace tessarin::harness::opencode {

namespace {

std::vector<std::string_view> variant_candidates(doc::ReasoningLevel level) {
  using RL = doc::ReasoningLevel;
  switch (level) {
    case RL::Minimal: return {"minimal", "low"};
    case RL::Low: return {"low", "minimal"};
    case RL::Medium: return {"medium"};
    case RL::High: return {"high"};
    case RL::Xhigh: return {"xhigh", "x-high", "high"};
    case RL::Max: return {"max", "xhigh", "high"};
    default: return {"ultra", "max", "high"};
  }
}

}  // namespace

std::optional<std::string> choose_variant(const std::optional<opencode_catalog::ProviderCatalog>& catalog,
                                          const std::string& provider, const std::string& model,
                                          std::optional<doc::ReasoningLevel> level) {
  if (!catalog || !catalog->all || !level) return std::nullopt;
  for (const auto& p : *catalog->all) {
    if (p.id != provider || !p.models) continue;
    auto found = p.models->find(model);
    if (found == p.models->end()) return std::nullopt;
    const auto names = opencode_catalog::variant_names(found->second);
    for (auto candidate : variant_candidates(*level))
      if (names.contains(std::string(candidate))) return std::string(candidate);
    return std::nullopt;
  }
  return std::nullopt;
}

std::map<std::string, std::uint64_t> context_windows(const std::optional<opencode_catalog::ProviderCatalog>& catalog) {
  std::map<std::string, std::uint64_t> out;
  if (!catalog || !catalog->all) return out;
  for (const auto& p : *catalog->all) {
    if (!p.id || !p.models) continue;
    for (const auto& [id, model] : *p.models)
      if (model.limit.context && *model.limit.context > 0) out[*p.id + "/" + id] = *model.limit.context;
  }
  return out;
}

std::vector<doc::SlashCommand> command_records(const json::Value& listing) {
  std::vector<doc::SlashCommand> out;
  const auto& list = unwrap_data(listing);
  if (!list.is_array()) return out;
  for (const auto& element : list.as_array()) {
    const auto* name = element.find("name");
    if (!name || !name->is_string()) continue;
    const auto* description = element.find("description");
    out.push_back({name->as_string(), description && description->is_string() ? description->as_string() : "",
                   std::nullopt});
  }
  return out;
}

opencode_catalog::ProviderCatalog catalog_from_models(const opencode_catalog::V2ModelList& list) {
  std::vector<opencode_catalog::Provider> providers;
  for (const auto& entry : list.data) {
    if (entry.enabled && !*entry.enabled) continue;
    auto provider = std::find_if(providers.begin(), providers.end(),
                                 [&](const auto& p) { return p.id == entry.provider_id; });
    if (provider == providers.end()) {
      providers.push_back({entry.provider_id, entry.provider_id, std::map<std::string, opencode_catalog::ProviderModel>{}});
      provider = providers.end() - 1;
    }
    opencode_catalog::ProviderModel model{entry.name, entry.limit, std::nullopt};
    if (!entry.variants.empty()) {
      model.variants.emplace();
      for (const auto& v : entry.variants) model.variants->emplace(v.id, json::Value());
    }
    provider->models->insert_or_assign(entry.id, std::move(model));
  }
  opencode_catalog::ProviderCatalog catalog;
  catalog.all = std::move(providers);
  return catalog;
}

namespace {

constexpr int model_list_attempts = 5;
constexpr auto model_list_pause = std::chrono::seconds(2);

Result<opencode_catalog::V2ModelList> read_models(std::string_view body) {
  // The list may come bare or in its "data" envelope.
  const auto start = body.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && body[start] == '[')
    return opencode_catalog::parse_model_list("{\"data\":" + std::string(body) + "}");
  return opencode_catalog::parse_model_list(body);
}

}  // namespace

rt::Awaitable<HarnessResult<opencode_catalog::ProviderCatalog>> fetch_catalog(OpenCodeServer& server,
                                                                             std::optional<std::string> directory,
                                                                             const rt::Clock& clock) {
  if (co_await server.api_routes()) {
    for (int attempt = 0;; ++attempt) {
      auto getting = server.get("/api/model", directory);
      auto reply = co_await std::move(getting);
      if (!reply) co_return harness_fail(std::move(reply.error()));
      auto list = read_models(reply->body);
      if (!list)
        co_return harness_fail(HarnessError::protocol("opencode GET /api/model: " + list.error().chain_text()));
      if (list->data.empty() && attempt + 1 < model_list_attempts) {
        co_await clock.sleep_until(clock.now() + model_list_pause);
        continue;
      }
      co_return catalog_from_models(*list);
    }
  }
  auto getting = server.get("/provider", std::move(directory));
  auto reply = co_await std::move(getting);
  if (!reply) co_return harness_fail(std::move(reply.error()));
  auto parsed = opencode_catalog::parse_provider_catalog(reply->body);
  if (!parsed) co_return harness_fail(HarnessError::protocol("opencode GET /provider: " + parsed.error().chain_text()));
  co_return std::move(*parsed);
}

json::Value session_model_body(const std::string& provider, const std::string& model,
                               const std::optional<std::string>& variant) {
  json::Object selected;
  selected.set("providerID", provider);
  selected.set("id", model);
  if (variant) selected.set("variant", *variant);
  json::Object body;
  body.set("model", std::move(selected));
  return body;
}

rt::Awaitable<HarnessResult<void>> set_session_model(OpenCodeServer& server, std::optional<std::string> directory,
                                                     const std::string& session, const std::string& provider,
                                                     const std::string& model, std::optional<std::string> variant) {
  auto posting = server.post_json("/api/session/" + path_segment(session) + "/model",
                                  session_model_body(provider, model, variant), std::move(directory));
  auto posted = co_await std::move(posting);
  if (!posted) co_return harness_fail(std::move(posted.error()));
  co_return HarnessResult<void>{};
}

rt::Awaitable<HarnessResult<json::Value>> command_listing(OpenCodeServer& server, std::optional<std::string> directory) {
  const bool api = co_await server.api_routes();
  auto getting = server.get_json(api ? "/api/command" : "/command", std::move(directory));
  auto reply = co_await std::move(getting);
  if (!reply) co_return harness_fail(std::move(reply.error()));
  co_return unwrap_data(*reply);
}

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> list_commands(OpenCodeServer& server,
                                                                          std::optional<std::string> directory) {
  auto listing = command_listing(server, std::move(directory));
  auto reply = co_await std::move(listing);
  if (!reply) co_return harness_fail(std::move(reply.error()));
  co_return command_records(*reply);
}

std::optional<CommandCall> named_command(std::string_view text, const std::vector<doc::SlashCommand>& commands) {
  auto parsed = proto::invocation::parse_slash_command(text);
  if (!parsed) return std::nullopt;
  for (const auto& c : commands)
    if (c.name == parsed->name) return CommandCall{parsed->name, parsed->arguments};
  return std::nullopt;
}

bool is_command_invocation(std::string_view raw_text) {
  namespace inv = proto::invocation;
  if (!inv::parse_slash_command(proto::mentions::expand_prompt(raw_text, proto::HarnessKind::Opencode))) return false;
  for (const auto& link : inv::find_invoke_links(raw_text)) {
    const auto& invocation = link.invocation;
    bool qualifies = std::holds_alternative<proto::CommandInvocation>(invocation);
    if (const auto* skill = std::get_if<proto::SkillInvocation>(&invocation))
      qualifies = skill->command && skill->command->harness == proto::HarnessKind::Opencode;
    if (!qualifies) continue;
    if (raw_text.substr(0, link.start).find_first_not_of(" \t\r\n") == std::string_view::npos) return true;
  }
  return false;
}

std::string unavailable_command_text(std::string_view text) {
  if (auto parsed = proto::invocation::parse_slash_command(text))
    return "The selected OpenCode command /" + parsed->name + " is no longer available in this project";
  return "The selected OpenCode command is no longer available in this project";
}

std::pair<std::string, json::Value> command_request(bool api, const std::optional<ServerVersion>& version,
                                                    const std::string& session, const CommandCall& call) {
  json::Object body;
  if (!api) {
    body.set("command", call.name);
    body.set("arguments", call.arguments);
    return {"/session/" + path_segment(session) + "/command", std::move(body)};
  }
  body.set(at_least_2_0_4(version) ? "name" : "command", call.name);
  body.set("text", call.arguments);
  return {"/api/session/" + path_segment(session) + "/command", std::move(body)};
}

}  // namespace tessarin::harness::opencode
