// The WatchChats items through a run of changes, as the tree next() builds
// and as the text the server sends: the same bytes after every change, each
// showing the list as it stands.
#include "engine/workspace/chat_items.hpp"

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"

namespace tessarin::engine::workspace {
namespace {

// The preview holds a line break, double quotes and a non-ASCII letter, so comparing the two
// outputs byte for byte also compares how they escape. The fixed creation time keeps the output
// the same from run to run.
registry::Chat chat(std::string id, std::string title) {
  registry::Chat c;
  c.id = std::move(id);
  c.device_id = "device-a";
  c.title = std::move(title);
  c.created_at = registry::registry_time(1'700'000'000'000);
  c.last_message_preview = "line one\nline \"two\" \u00e9";
  return c;
}

// Called with an lvalue, this copies the chats, so a list already handed to an item keeps its
// contents when a later step edits the vector.
ChatList list_of(std::vector<registry::Chat> chats) {
  return std::make_shared<const RecordList<registry::Chat>>(std::move(chats));
}

TEST(ChatItems, TheTreeAndTheTextAgreeThroughEveryChange) {
  std::vector<registry::Chat> chats;
  for (int i = 0; i < 5; ++i) chats.push_back(chat("chat-" + std::to_string(i), "t" + std::to_string(i)));
  struct Step {
    std::string name;
    std::function<void(std::vector<registry::Chat>&)> change;
  };
  // Each step edits what the one before it left, so the indexes depend on the order. After the
  // insert the ids run 0, 0a, 1, 2, 3, 4; erasing index 3 then drops chat-2, the renamed one, and
  // leaves five chats, so c[4] in the next step is chat-4.
  const std::vector<Step> steps{
      {"the first item", [](auto&) {}},
      {"a rename", [](auto& c) { c[2].title = "renamed"; }},
      {"nothing changed", [](auto&) {}},
      {"a chat added in the middle", [](auto& c) { c.insert(c.begin() + 1, chat("chat-0a", "new")); }},
      {"a chat removed", [](auto& c) { c.erase(c.begin() + 3); }},
      {"an archive and a title cleared", [](auto& c) { c[0].archived = true; c[4].title.reset(); }},
      {"ids out of order", [](auto& c) { std::swap(c[0], c[3]); }},
      {"every chat gone", [](auto& c) { c.clear(); }},
      {"one again", [](auto& c) { c.push_back(chat("chat-9", "back")); }},
  };
  // Both live across the whole loop, so whatever an item carries over from one list to the next is
  // exercised too.
  ChatItems as_tree, as_text;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(chats);
    const auto list = list_of(chats);
    const std::string tree = json::write(as_tree(list));
    auto prepared = as_text.prepare(list);
    EXPECT_TRUE(prepared.is_item());
    EXPECT_EQ(std::string(prepared.value()), tree);
    json::Array want;
    // Built afresh from the chats without either item, so a mistake the tree and the text share
    // still shows up.
    for (const auto& c : chats) want.push_back(json::to_value(c));
    EXPECT_EQ(tree, json::write(json::Value(std::move(want)))) << "the item shows the list as it stands";
    // The frame begins at the returned offset, not necessarily at the start of the text. For the
    // emptied list the part from there on reads {"id":42,"item":[]}.
    const std::size_t start = prepared.finish_frame(42);
    EXPECT_EQ(prepared.text().substr(start), R"({"id":42,"item":)" + tree + "}");
  }
}

}  // namespace
}  // namespace tessarin::engine::workspace
