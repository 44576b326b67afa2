/*
 * Splits "owner/name" in two, sends both halves as GraphQL variables in a single gh run and walks
 * the parsed reply down to the name.
 */
#include "engine/source_control/repository_lookup.hpp"

#include <exception>

#include "base/json/parse.hpp"

namespace tessarin::engine::source_control {

namespace {

// `-f` sends each value as a plain string, so an owner or name that looks like a number or a
// boolean stays text.
CommandRequest lookup_command(const std::string& owner, const std::string& name) {
  return gh_command({"api", "graphql", "-f", "query=" + std::string(repository_name_query), "-f", "owner=" + owner,
                     "-f", "name=" + name});
}

}  // namespace

json::Value repository_name_of_reply(const json::Value& reply) {
  const json::Value* value = &reply;
  for (std::string_view key : {"data", "repository", "nameWithOwner"}) {
    value = value->find(key);
    // A missing step ends the walk with JSON null, which the lookup returns as a successful
    // answer, not as an error.
    if (!value) return json::Value();
  }
  return *value;
}

rt::Awaitable<FetchResult> lookup_repository_name(CommandRunner& runner, std::string repository) {
  auto failed = [](SourceControlErrorKind kind) -> FetchResult { return std::unexpected(SourceControlError{kind}); };
  auto slash = repository.find('/');
  if (slash == std::string::npos) co_return failed(SourceControlErrorKind::UnsupportedRepository);
  try {
    // Only the first slash splits: "a/b/c" gives the owner "a" and the name "b/c".
    auto request = lookup_command(repository.substr(0, slash), repository.substr(slash + 1));
    auto output = gh_outcome(co_await runner.run(std::move(request)));
    if (!output) co_return std::unexpected(output.error());
    auto reply = json::parse(output->stdout_bytes);
    if (!reply) co_return failed(SourceControlErrorKind::Decode);
    co_return repository_name_of_reply(*reply);
  } catch (const std::exception&) {
    co_return failed(SourceControlErrorKind::CommandFailed);
  }
}

}  // namespace tessarin::engine::source_control
