#include "harness/catalog/opencode_documents.hpp"

#include <memory>
#include <string>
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

// Catalogs run to megabytes: the body is decoded as it arrives, a buffer of
// this size at a time, in blocking sections (never on an async worker), and
// is never held whole.
constexpr std::size_t decode_buffer = 64 * 1024;

rt::Awaitable<Result<void>> feed_blocking(std::shared_ptr<json::ChunkedParser> parser, std::string piece) {
  auto work = [parser, piece = std::move(piece)] { return parser->feed(piece); };
  co_return co_await rt::run_blocking(std::move(work));
}

template <class Document>
rt::Awaitable<Result<Document>> read_document(BodyChunks chunks) {
  auto parser = std::make_shared<json::ChunkedParser>();
  std::string buffer;
  while (auto chunk = co_await chunks.recv()) {
    if (!*chunk) co_return fail(std::move(chunk->error()).context("reading the response body failed"));
    buffer += **chunk;
    if (buffer.size() < decode_buffer) continue;
    std::string piece = std::exchange(buffer, std::string());
    auto fed = co_await feed_blocking(parser, std::move(piece));
    if (!fed) co_return fail(std::move(fed.error()));
  }
  auto work = [parser, rest = std::move(buffer)]() -> Result<Document> {
    if (auto fed = parser->feed(rest); !fed) return fail(std::move(fed.error()));
    return json::read<Document>(std::move(*parser));
  };
  // A blocking section that delivered nothing (it threw, or the runtime
  // stopped) is a failure of its own.
  co_return co_await rt::run_blocking(std::move(work));
}

}  // namespace

rt::Awaitable<Result<ProviderCatalog>> read_provider_catalog(BodyChunks chunks) {
  return read_document<ProviderCatalog>(std::move(chunks));
}

rt::Awaitable<Result<V2ModelList>> read_model_list(BodyChunks chunks) {
  return read_document<V2ModelList>(std::move(chunks));
}

}  // namespace tessarin::harness::opencode_catalog
