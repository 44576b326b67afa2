// A JSON value as deep as the JSON reader takes, stored in a chat (an
// agent's tool input): the chat's snapshot must load after a restart, and a
// value nested deeper than the one limit is refused where it is written,
// leaving the chat as it was.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json/parse.hpp"
#include "chat_test_util.hpp"

namespace tessarin::doc {
namespace {

using namespace testing;

// JSON text of objects nested `depth` deep, read by the JSON reader.
Result<json::Value> nested_input(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(depth, '}');
  return json::parse(text);
}

SessionMessageEntry tool_message(std::string id, json::Value input) {
  part::Tool tool;
  tool.id = id + "-tool";
  tool.call = tool::Unknown{"Deep", std::move(input)};
  SessionMessageEntry e;
  e.id = std::move(id);
  e.role = MessageRole::Assistant;
  e.created_at = 1;
  e.device_id = "d";
  e.parts = {part::Text{"t0", "calling"}, std::move(tool)};
  return e;
}

// The chat as the engine loads it after a restart: from its snapshot.
std::shared_ptr<ChatDoc> reloaded(ChatDoc& doc) {
  auto snapshot = doc.export_snapshot();
  EXPECT_TRUE(snapshot) << snapshot.error().message();
  if (!snapshot) return nullptr;
  auto loaded = ChatDoc::load(*snapshot);
  EXPECT_TRUE(loaded) << loaded.error().chain_text();
  return loaded ? *loaded : nullptr;
}

TEST(ChatDocValueDepth, ToolInputAtTheLimitSurvivesARestart) {
  // The call wraps the input in one more object, so the input is one level
  // short of the limit; one level more is already refused by the reader.
  auto input = nested_input(json::max_depth - 1);
  ASSERT_TRUE(input) << input.error().message();
  EXPECT_FALSE(nested_input(json::max_depth + 1));
  auto doc = new_chat();
  const SessionMessageEntry entry = tool_message("m1", *input);
  ASSERT_TRUE(doc->append_message(entry));

  auto loaded = reloaded(*doc);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(messages_json(*loaded), messages_json(*doc));
  auto read = loaded->read_messages();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0], entry);
}

TEST(ChatDocValueDepth, DeeperValuesAreRefusedWhereTheyAreWritten) {
  // Read by the JSON reader, but one level too deep once inside the call;
  // and what a caller builds without the reader, far deeper.
  auto at_reader_limit = nested_input(json::max_depth);
  ASSERT_TRUE(at_reader_limit) << at_reader_limit.error().message();
  json::Value built(1);
  for (int i = 0; i < 128; ++i) built = json::Value(json::Array{std::move(built)});
  const std::string refusal =
      fmt::format("crdt: the value of key \"call\" nests lists and maps more than {} deep", json::max_depth);

  auto doc = new_chat();
  ASSERT_TRUE(doc->append_message(tool_message("m1", json::Value("shallow"))));
  auto handle = doc->begin_message("m2", "d", 2);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(write_message_parts(*handle, {part::Text{"t0", "thinking"}}));
  const std::string before = messages_json(*doc);
  CommitCounter counter(*doc);

  for (const json::Value* input : {&*at_reader_limit, &built}) {
    auto appended = doc->append_message(tool_message("m3", *input));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().message(), refusal);
    // The streamed message keeps what it had: the grown text is not written
    // either.
    SessionMessageEntry streamed = tool_message("m2", *input);
    std::get<part::Text>(streamed.parts[0]).text = "thinking more";
    auto written = write_message_parts(*handle, streamed.parts);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), refusal);
    ASSERT_EQ(handle->written_parts.size(), 1u);
    EXPECT_EQ(handle->written_parts[0], MessagePart(part::Text{"t0", "thinking"}));
  }
  EXPECT_EQ(counter.commits, 0);
  EXPECT_EQ(messages_json(*doc), before);

  // The chat goes on and still loads.
  ASSERT_TRUE(write_message_parts(*handle, {part::Text{"t0", "thinking more"}}));
  auto loaded = reloaded(*doc);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(messages_json(*loaded), messages_json(*doc));
}

}  // namespace
}  // namespace tessarin::doc
