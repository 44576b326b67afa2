#include "harness/catalog/opencode_documents.hpp"

#include <utility>

#include "base/json/codec.hpp"
#include "base/runtime/blocking.hpp"

namespace tessarin::harness::opencode_catalog {

std::set<std::string> variant_names(const ProviderModel& model) {
  std::set<std::string> names;
  if (model.variants)
    for (const auto& [key, value] : *model.variants) names.insert(key);
  return names;
}

Result<ProviderCatalog> parse_provider_catalog(std::string_view body) { return json::read<ProviderCatalog>(body); }

Result<V2ModelList> parse_model_list(std::string_view body) { return json::read<V2ModelList>(body); }

namespace {

// Gathers the body as it arrives; a failed chunk ends it with that error.
rt::Awaitable<Result<std::string>> gather(BodyChunks chunks) {
  std::string body;
  while (auto chunk = co_await chunks.recv()) {
    if (!*chunk) co_return fail(std::move(chunk->error()).context("reading the response body failed"));
    body += **chunk;
  }
  co_return body;
}

template <class Document>
rt::Awaitable<Result<Document>> read_document(BodyChunks chunks, Result<Document> (*parse)(std::string_view)) {
  auto body = co_await gather(std::move(chunks));
  if (!body) co_return fail(std::move(body.error()));
  // Catalogs run to megabytes: decoding stays off the async workers.
  auto work = [text = std::move(*body), parse] { return parse(text); };
  auto decoded = co_await rt::run_blocking(std::move(work));
  // A blocking section that delivered nothing (it threw, or the runtime
  // stopped) is a failure of its own.
  if (!decoded) co_return fail(std::move(decoded.error()));
  co_return std::move(*decoded);
}

}  // namespace

rt::Awaitable<Result<ProviderCatalog>> read_provider_catalog(BodyChunks chunks) {
  return read_document<ProviderCatalog>(std::move(chunks), &parse_provider_catalog);
}

rt::Awaitable<Result<V2ModelList>> read_model_list(BodyChunks chunks) {
  return read_document<V2ModelList>(std::move(chunks), &parse_model_list);
}

}  // namespace tessarin::harness::opencode_catalog
