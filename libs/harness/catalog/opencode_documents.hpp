// The two documents an OpenCode server answers about its models: the
// provider catalog (`GET /provider`) and the model list (`GET /api/model`),
// and the readers that decode a response body into them on the blocking pool.
//
// Keys these records do not list are skipped (and may repeat); a listed key
// given twice, a missing required key or a value of the wrong type anywhere
// makes the whole document invalid: there is no partial result. The readers
// may be called from any task; they share no state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::harness::opencode_catalog {

struct ProviderLimit {
  std::optional<std::uint64_t> context;  // tokens
  friend bool operator==(const ProviderLimit&, const ProviderLimit&) = default;
};
TESSARIN_JSON_RECORD(ProviderLimit, "ProviderLimit", (context, "context", optional));

struct ProviderModel {
  std::optional<std::string> name;
  ProviderLimit limit;  // absent: no context size; null is invalid
  // Only the keys name the model's variants; their values are whatever the
  // server sends and are not used.
  std::optional<std::map<std::string, json::Value>> variants;
  friend bool operator==(const ProviderModel&, const ProviderModel&) = default;
};
TESSARIN_JSON_RECORD(ProviderModel, "ProviderModel",
  (name, "name", optional), (limit, "limit", defaulted), (variants, "variants", optional));

// The variant names of a provider model, in key order; empty when it names none.
std::set<std::string> variant_names(const ProviderModel& model);

struct Provider {
  std::optional<std::string> id;
  std::optional<std::string> name;
  // By model key; a key that repeats keeps its later entry.
  std::optional<std::map<std::string, ProviderModel>> models;
  friend bool operator==(const Provider&, const Provider&) = default;
};
TESSARIN_JSON_RECORD(Provider, "Provider", (id, "id", optional), (name, "name", optional), (models, "models", optional));

struct ProviderCatalog {
  std::optional<std::vector<Provider>> all;
  std::optional<std::vector<std::string>> connected;
  friend bool operator==(const ProviderCatalog&, const ProviderCatalog&) = default;
};
TESSARIN_JSON_RECORD(ProviderCatalog, "ProviderCatalog", (all, "all", optional), (connected, "connected", optional));

struct V2Variant {
  std::string id;
  friend bool operator==(const V2Variant&, const V2Variant&) = default;
};
TESSARIN_JSON_RECORD(V2Variant, "V2Variant", (id, "id", required));

struct V2Model {
  std::string id;
  std::string provider_id;
  std::optional<std::string> name;
  ProviderLimit limit;              // absent: no context size; null is invalid
  std::vector<V2Variant> variants;  // absent: none; null is invalid
  std::optional<bool> enabled;      // absent and null alike: not said
  friend bool operator==(const V2Model&, const V2Model&) = default;
};
TESSARIN_JSON_RECORD(V2Model, "V2Model",
  (id, "id", required), (provider_id, "providerID", required), (name, "name", optional),
  (limit, "limit", defaulted), (variants, "variants", defaulted), (enabled, "enabled", optional));

struct V2ModelList {
  std::vector<V2Model> data;
  friend bool operator==(const V2ModelList&, const V2ModelList&) = default;
};
TESSARIN_JSON_RECORD(V2ModelList, "V2ModelList", (data, "data", defaulted));

// A response body as it arrives: chunks of bytes, a failed chunk read as an
// error item; the body ends when the channel closes.
using BodyChunks = rt::Receiver<Result<std::string>>;

// Decode one document from a whole body. Exactly one JSON value, optionally
// surrounded by white space; nesting up to 128 levels. Errors carry the JSON
// reader's message (with line and column where the text is at fault).
Result<ProviderCatalog> parse_provider_catalog(std::string_view body);
Result<V2ModelList> parse_model_list(std::string_view body);

// Decode the body from `chunks` as it arrives, 64 KiB at a time on the
// blocking pool, without ever holding it whole.
rt::Awaitable<Result<ProviderCatalog>> read_provider_catalog(BodyChunks chunks);
rt::Awaitable<Result<V2ModelList>> read_model_list(BodyChunks chunks);

}  // namespace tessarin::harness::opencode_catalog
