// What OpenCode's catalog answers become: the `Model` entries of the
// connected providers, and the "agent" option built from the agent list.
//
// Pure functions over plain values; safe from any thread.
#pragma once

#include <vector>

#include "base/json/value.hpp"
#include "harness/adapter/model.hpp"
#include "harness/catalog/opencode_documents.hpp"

namespace tessarin::harness::opencode {

// "provider/model" of the connected providers (all of them when the server
// names none), described by the provider's name; each provider's models by
// label, their variants as reasoning levels in ascending order.
std::vector<Model> catalog_models(const opencode_catalog::ProviderCatalog& catalog);

// The "agent" option of every model: "Server default" first, then the
// listed agents that a person may pick (not hidden, not subagents).
ModelOption agent_option(const json::Value& agents);

}  // namespace tessarin::harness::opencode
