// What a session reads from its server before the first turn: the provider
// catalog (for the variant that carries the reasoning level and for the
// context windows of usage events) and the project's commands (announced,
// and run as commands when a message names one).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "doc/records/agent_event.hpp"
#include "base/runtime/clock.hpp"
#include "harness/catalog/opencode_documents.hpp"
#include "harness/opencode/server.hpp"

namespace tessarin::harness::opencode {

// The first of the level's candidate names that the model offers as a variant.
std::optional<std::string> choose_variant(const std::optional<opencode_catalog::ProviderCatalog>& catalog,
                                          const std::string& provider, const std::string& model,
                                          std::optional<doc::ReasoningLevel> level);
// "provider/model" → context limit, for models with a positive one.
std::map<std::string, std::uint64_t> context_windows(const std::optional<opencode_catalog::ProviderCatalog>& catalog);
// The commands of a listing (unwrapped); elements without a text name are skipped.
std::vector<doc::SlashCommand> command_records(const json::Value& listing);

// The newer route set's model list as a provider catalog: disabled models
// left out, providers in the order of their first model, models and
// variants in byte order (a repeated model keeps its later entry).
opencode_catalog::ProviderCatalog catalog_from_models(const opencode_catalog::V2ModelList& list);

// From "/provider" (older route set) or "/api/model" (newer: a server still
// loading answers an empty list, so it is asked up to 5 times, 2 s apart).
rt::Awaitable<HarnessResult<opencode_catalog::ProviderCatalog>> fetch_catalog(
    OpenCodeServer& server, std::optional<std::string> directory, const rt::Clock& clock);
// Newer route set: switches the session to the model (and variant).
rt::Awaitable<HarnessResult<void>> set_session_model(OpenCodeServer& server, std::optional<std::string> directory,
                                                     const std::string& session, const std::string& provider,
                                                     const std::string& model, std::optional<std::string> variant);
json::Value session_model_body(const std::string& provider, const std::string& model,
                               const std::optional<std::string>& variant);
// The command listing as the server answers it, unwrapped; and its commands.
rt::Awaitable<HarnessResult<json::Value>> command_listing(OpenCodeServer& server, std::optional<std::string> directory);
rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> list_commands(OpenCodeServer& server,
                                                                          std::optional<std::string> directory);

// The command a message names, with its arguments, when it is one of `commands`.
struct CommandCall {
  std::string name;
  std::string arguments;
};
std::optional<CommandCall> named_command(std::string_view text, const std::vector<doc::SlashCommand>& commands);
// Whether the text as the user wrote it picks a command: its expansion opens
// with a slash command and an invoke link of a command (or of a skill run as
// an OpenCode command) comes first, with only white space before it.
bool is_command_invocation(std::string_view raw_text);
// The refusal of an explicitly picked command the project no longer lists.
std::string unavailable_command_text(std::string_view text);
// The command's path and body for the route set and the server's version.
std::pair<std::string, json::Value> command_request(bool api, const std::optional<ServerVersion>& version,
                                                    const std::string& session, const CommandCall& call);

}  // namespace tessarin::harness::opencode
