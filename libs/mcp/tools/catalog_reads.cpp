/*
 * Reads a device's harnesses and models through the EngineLink and shapes them into the JSON the
 * agent sees. Harness rows take two calls, the catalog and then the accounts, joined by harness
 * kind; model rows take one. Catalog errors gain the device they concern before they are passed
 * up. The entry builders work on finished rows and make no calls.
 */
#include "mcp/tools/catalog_reads.hpp"

#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "mcp/link/engine_reads.hpp"
#include "mcp/link/references.hpp"

namespace tessarin::mcp {

namespace {

json::Object device_params(const std::optional<std::string>& device_id) {
  json::Object params;
  if (device_id) params.set("targetDeviceId", *device_id);
  return params;
}

std::string device_label(const std::optional<std::string>& device_id) { return device_id ? *device_id : "local"; }

json::Value level_names(const std::vector<doc::ReasoningLevel>& levels) {
  json::Array out;
  for (auto level : levels) out.push_back(json::to_value(level));
  return out;
}

}  // namespace

rt::Awaitable<Result<std::vector<HarnessRow>>> harness_rows(EngineLink& link, std::optional<std::string> device_id) {
  // One set of parameters serves both calls, so the catalog and the accounts come from the same
  // device.
  const json::Object params = device_params(device_id);
  auto reply = co_await link.call(api::Method::ListHarnesses, params);
  if (!reply) co_return std::unexpected(with_context(reply.error(), "harness catalog on device " + device_label(device_id)));
  auto rows = json::read<std::vector<HarnessRow>>(std::move(*reply));
  if (!rows)
    co_return std::unexpected(
        with_context(rows.error(), "ListHarnesses: unexpected catalog on device " + device_label(device_id)));
  auto accounts = co_await link.call(api::Method::ListAgentAccounts, params);
  // From here on a failure costs only the sign-in state. It stays unset, and connected() then
  // counts an available harness as connected.
  if (!accounts) co_return std::move(*rows);
  auto seen = json::read<AgentAccountsSeen>(std::move(*accounts));
  if (!seen) co_return std::move(*rows);
  for (auto& row : *rows) {
    // Once the accounts are known, having none means signed out: the row goes from unknown to
    // false, and one active account among several is enough to make it true.
    row.signed_in = false;
    for (const auto& account : seen->accounts)
      if (account.harness == row.kind && account.active) row.signed_in = true;
  }
  co_return std::move(*rows);
}

Result<doc::HarnessKind> parse_harness(std::string_view text) {
  // The text is compared with the name each kind has in JSON, so case counts and " mock" is
  // trimmed before the test.
  for (auto kind : proto::all_harness_kinds)
    if (json::to_value(kind).as_string() == text::trim(text)) return kind;
  return fail("unknown harness: " + text::debug_quoted(text));
}

rt::Awaitable<Result<std::vector<harness::Model>>> model_rows(EngineLink& link, doc::HarnessKind kind,
                                                             std::optional<std::string> device_id) {
  json::Object params;
  params.set("harness", json::to_value(kind));
  if (device_id) params.set("targetDeviceId", *device_id);
  auto reply = co_await link.call(api::Method::ListModels, std::move(params));
  if (!reply) co_return std::unexpected(with_context(reply.error(), "model catalog on device " + device_label(device_id)));
  auto models = json::read<std::vector<harness::Model>>(std::move(*reply));
  if (!models)
    co_return std::unexpected(
        with_context(models.error(), "ListModels: unexpected catalog on device " + device_label(device_id)));
  co_return std::move(*models);
}

json::Value harness_entries(const std::vector<HarnessRow>& rows) {
  json::Array out;
  for (const auto& row : rows) {
    json::Object entry;
    entry.set("id", json::to_value(row.kind));
    entry.set("name", row.name);
    entry.set("available", row.available());
    entry.set("connected", row.connected());
    // Null means the accounts could not be read, which the agent must be able to tell from signed
    // out.
    entry.set("signedIn", row.signed_in ? json::Value(*row.signed_in) : json::Value());
    entry.set("installed", row.installed);
    // Support for steering is not enough: a harness that takes it only at a turn boundary shows
    // false.
    entry.set("steersMidTurn", row.supports_steering && row.steering_mode == SteeringMode::StepBoundary);
    entry.set("reasoningLevels", level_names(row.reasoning_levels));
    out.push_back(std::move(entry));
  }
  return out;
}

json::Value model_entries(const std::vector<harness::Model>& models) {
  json::Array out;
  for (const auto& model : models) {
    json::Object entry;
    entry.set("id", model.id);
    entry.set("label", model.label);
    entry.set("description", model.description ? json::Value(*model.description) : json::Value());
    entry.set("reasoningLevels", level_names(model.reasoning_levels));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tessarin::mcp
