// The OpenCode catalog documents: what each body reads as, and which bodies
// are refused as a whole.
#include "harness/catalog/opencode_documents.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/support/run.hpp"

namespace tessarin::harness::opencode_catalog {
namespace {

// A body and whether it must parse; the name appears in the failure message.
struct Case {
  const char* name;
  std::string body;
  bool valid;
};

// One bad entry makes the whole parse fail; it is not skipped while the others are kept.
TEST(OpencodeModelList, WhichBodiesAreRefusedAsAWhole) {
  // An absent `data` is accepted but a null one is not. Keys the parser does not list may hold
  // anything and may repeat, while a listed key may appear only once and must match in case. The
  // nesting case puts 200 brackets under an unlisted key, so the depth limit also holds for values
  // that are skipped.
  const std::vector<Case> cases = {
      {"empty data", R"({"data":[]})", true},
      {"empty object", R"({})", true},
      {"white space around", " \n{\"data\":[]}\t\n", true},
      {"unlisted keys skipped and repeated", R"({"data":[{"id":"a","providerID":"p","cost":1,"cost":{"x":[1]}}],"x":1,"x":2})", true},
      {"without providerID", R"({"data":[{"id":"a"}]})", false},
      {"providerID spelled Id", R"({"data":[{"id":"a","providerId":"p"}]})", false},
      {"null id", R"({"data":[{"id":null,"providerID":"p"}]})", false},
      {"null variants", R"({"data":[{"id":"a","providerID":"p","variants":null}]})", false},
      {"variant without id", R"({"data":[{"id":"a","providerID":"p","variants":[{}]}]})", false},
      {"null limit", R"({"data":[{"id":"a","providerID":"p","limit":null}]})", false},
      {"null data", R"({"data":null})", false},
      {"listed key twice", R"({"data":[{"id":"a","id":"b","providerID":"p"}]})", false},
      {"enabled as text", R"({"data":[{"id":"a","providerID":"p","enabled":"yes"}]})", false},
      {"negative context", R"({"data":[{"id":"a","providerID":"p","limit":{"context":-1}}]})", false},
      {"fractional context", R"({"data":[{"id":"a","providerID":"p","limit":{"context":1.5}}]})", false},
      {"second value after the first", R"({"data":[]} {})", false},
      {"not JSON", R"({"data":[)", false},
      {"nesting beyond 128", R"({"data":[],"x":)" + std::string(200, '[') + std::string(200, ']') + "}", false},
  };
  for (const auto& c : cases) {
    auto read = parse_model_list(c.body);
    // On a mismatch the message shows the parser's error, if there was one, next to the name of
    // the case.
    EXPECT_EQ(read.has_value(), c.valid) << c.name << ": " << (read ? "read" : read.error().chain_text());
  }
}

TEST(OpencodeModelList, ReadsEveryListedField) {
  // The body also carries an output limit and a variant label. Neither has a place in the expected
  // values, so the test shows that they are read past without harm.
  auto read = parse_model_list(R"({"data":[
    {"id":"gpt-5","providerID":"openai","name":"GPT-5","limit":{"context":200000,"output":32000},
     "variants":[{"id":"high","label":"x"},{"id":"low"}],"enabled":true},
    {"id":"m2","providerID":"p","enabled":null},
    {"id":"m3","providerID":"p","enabled":false,"name":null}]})");
  ASSERT_TRUE(read) << read.error().chain_text();
  ASSERT_EQ(read->data.size(), 3u);
  // From the limit only the context is kept, and the variants keep their order in the document.
  EXPECT_EQ(read->data[0], (V2Model{"gpt-5", "openai", "GPT-5", ProviderLimit{200000},
                                    {V2Variant{"high"}, V2Variant{"low"}}, true}));
  // Absent and null both say nothing; only an explicit false is false.
  EXPECT_EQ(read->data[1], (V2Model{"m2", "p", std::nullopt, ProviderLimit{}, {}, std::nullopt}));
  EXPECT_EQ(read->data[2].enabled, std::optional<bool>(false));
  EXPECT_EQ(read->data[2].name, std::nullopt);
}

// More lenient than the model list: `all`, `connected` and a provider's `id`, `name` and `models`
// may be null. A null `limit` and a repeated listed key are still refused.
TEST(OpencodeProviderCatalog, WhichBodiesAreRefusedAsAWhole) {
  // The context must be a whole number that fits 64 unsigned bits. 18446744073709551616 is one
  // past the largest such value and is refused rather than wrapped to 0 or rounded.
  const std::vector<Case> cases = {
      {"empty object", R"({})", true},
      {"nulls", R"({"all":null,"connected":null})", true},
      {"provider of nulls", R"({"all":[{"id":null,"name":null,"models":null}]})", true},
      {"model costs and dates skipped",
       R"({"all":[{"models":{"m":{"cost":{"input":1},"modalities":["text"],"release_date":"2025"}}}]})", true},
      {"connected not strings", R"({"connected":[1]})", false},
      {"null limit", R"({"all":[{"models":{"m":{"limit":null}}}]})", false},
      {"variants as a list", R"({"all":[{"models":{"m":{"variants":["high"]}}}]})", false},
      {"negative context", R"({"all":[{"models":{"m":{"limit":{"context":-5}}}}]})", false},
      {"fractional context", R"({"all":[{"models":{"m":{"limit":{"context":2.5}}}}]})", false},
      {"context above 2^64-1", R"({"all":[{"models":{"m":{"limit":{"context":18446744073709551616}}}}]})", false},
      {"listed key twice in a model", R"({"all":[{"models":{"m":{"name":"a","name":"b"}}}]})", false},
      {"all twice", R"({"all":[],"all":[]})", false},
      {"second value", R"({} [])", false},
  };
  for (const auto& c : cases) {
    auto read = parse_provider_catalog(c.body);
    EXPECT_EQ(read.has_value(), c.valid) << c.name << ": " << (read ? "read" : read.error().chain_text());
  }
}

TEST(OpencodeProviderCatalog, ReadsProvidersModelsAndVariantNames) {
  // "alpha" appears twice on purpose. Model ids are data and not listed keys, so repeating one is
  // allowed. The context of "zeta" is 2^64-1, the largest value accepted.
  auto read = parse_provider_catalog(R"({"connected":["openai"],"all":[
    {"id":"openai","name":"OpenAI","models":{
      "zeta":{"name":"Z","limit":{"context":18446744073709551615}},
      "alpha":{"name":"first","variants":{"low":{"a":1},"high":null}},
      "alpha":{"name":"second","limit":{"context":200000},"variants":{"max":[],"high":{}}}}},
    {"id":"bare"}]})");
  ASSERT_TRUE(read) << read.error().chain_text();
  EXPECT_EQ(read->connected, std::optional<std::vector<std::string>>({"openai"}));
  ASSERT_TRUE(read->all);
  ASSERT_EQ(read->all->size(), 2u);
  const auto& openai = (*read->all)[0];
  ASSERT_TRUE(openai.models);
  // The document has "zeta" before "alpha", so the sorted result comes from the map and not from
  // the input.
  std::vector<std::string> keys;
  for (const auto& [key, model] : *openai.models) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "zeta"})) << "ordered by key";
  const auto& alpha = openai.models->at("alpha");
  EXPECT_EQ(alpha.name, std::optional<std::string>("second")) << "a repeated model key keeps the later entry";
  EXPECT_EQ(alpha.limit.context, std::optional<std::uint64_t>(200000));
  // Names come from the keys alone, so "max" with a list and "high" with an empty object both
  // count. "low" is gone because the later "alpha" replaces the earlier one entirely; the two are
  // not merged.
  EXPECT_EQ(variant_names(alpha), (std::set<std::string>{"high", "max"}));
  const auto& zeta = openai.models->at("zeta");
  EXPECT_EQ(zeta.limit.context, std::optional<std::uint64_t>(UINT64_MAX));
  EXPECT_TRUE(variant_names(zeta).empty());
  EXPECT_EQ((*read->all)[1].models, std::nullopt) << "no models, not an empty map";

  // A null `all` reads the same as an absent one, not as an empty list.
  auto none = parse_provider_catalog(R"({"all":null})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->all, std::nullopt);
}

// Each part fills a channel first and then lets the reader drain it. The parts cover small pieces,
// a large body, a late syntax error, a failed transfer and an early syntax error.
TEST(OpencodeDocuments, BodiesArriveInChunksAndAreDecodedOffTheWorkers) {
  auto read = testing::run([]() -> rt::Awaitable<Result<V2ModelList>> {
    // The channel is unbounded, so the whole body can be queued before anyone reads from it.
    auto body = rt::unbounded_channel<Result<std::string>>();
    const std::string text = R"({"data":[{"id":"a","providerID":"p","variants":[{"id":"v"}]}]})";
    // Chunk edges fall inside keys and strings.
    for (std::size_t at = 0; at < text.size(); at += 7) (void)body.sender.try_send(text.substr(at, 7));
    // Dropping the sender marks the end of the body. Without it the reader would go on waiting for
    // another chunk.
    body.sender.reset();
    co_return co_await read_model_list(std::move(body.receiver));
  }());
  ASSERT_TRUE(read) << read.error().chain_text();
  ASSERT_EQ(read->data.size(), 1u);
  EXPECT_EQ(read->data[0].variants, std::vector<V2Variant>{V2Variant{"v"}});

  // A body of several decode buffers, cut at odd places, and an error far
  // into it still names its line.
  std::string big = "{\"data\":[";
  for (int i = 0; i < 4000; ++i) big += fmt::format("{}\n{{\"id\":\"model-{}\",\"providerID\":\"p\"}}", i ? "," : "", i);
  // The text is passed by value, so the coroutine owns its copy for as long as it runs.
  auto many = testing::run([](std::string text) -> rt::Awaitable<Result<V2ModelList>> {
    auto body = rt::unbounded_channel<Result<std::string>>();
    // The piece length is not a multiple of the entry length, so the cuts fall at varying places
    // inside entries. substr shortens the last piece by itself.
    for (std::size_t at = 0; at < text.size(); at += 997) (void)body.sender.try_send(text.substr(at, 997));
    body.sender.reset();
    co_return co_await read_model_list(std::move(body.receiver));
  }(big + "]}"));
  ASSERT_TRUE(many) << many.error().chain_text();
  ASSERT_EQ(many->data.size(), 4000u);
  EXPECT_EQ(many->data[3999].id, "model-3999");
  auto late = testing::run([](std::string text) -> rt::Awaitable<Result<V2ModelList>> {
    auto body = rt::unbounded_channel<Result<std::string>>();
    for (std::size_t at = 0; at < text.size(); at += 997) (void)body.sender.try_send(text.substr(at, 997));
    body.sender.reset();
    co_return co_await read_model_list(std::move(body.receiver));
  }(big + ",}"));
  ASSERT_FALSE(late);
  // The last entry is 36 characters long, the added comma is column 37, and the brace that cannot
  // follow it is column 38. Line and column are thus counted across all chunks and not from the
  // start of the current one.
  EXPECT_EQ(late.error().chain_text(), "syntax error at line 4001 column 38");

  // The second item in the channel is an error instead of text. The reader must report that cause
  // and not a syntax error about the unfinished JSON before it. The sender is not dropped here, so
  // the error alone has to end the read.
  auto broken = testing::run([]() -> rt::Awaitable<Result<ProviderCatalog>> {
    auto body = rt::unbounded_channel<Result<std::string>>();
    (void)body.sender.try_send(std::string(R"({"all":)"));
    (void)body.sender.try_send(Result<std::string>(fail("connection reset")));
    co_return co_await read_provider_catalog(std::move(body.receiver));
  }());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().chain_text().find("connection reset"), std::string::npos);

  auto invalid = testing::run([]() -> rt::Awaitable<Result<ProviderCatalog>> {
    auto body = rt::unbounded_channel<Result<std::string>>();
    (void)body.sender.try_send(std::string("{\n\"all\": [}"));
    body.sender.reset();
    co_return co_await read_provider_catalog(std::move(body.receiver));
  }());
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().chain_text().find("line 2"), std::string::npos) << invalid.error().chain_text();
}

}  // namespace
}  // namespace tessarin::harness::opencode_catalog
