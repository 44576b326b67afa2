// A chat list built from the one before it with some chats changed: the
// same list, in the same order, as one built whole, whatever the changes
// and wherever they fall; the records no change names stay shared.
#include "engine/workspace/record_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <utility>

#include "doc/registry/tables.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::workspace {
namespace {

using List = RecordList<registry::Chat>;

std::string id_of(int n) {
  auto digits = std::to_string(n);
  return "chat-" + std::string(6 - digits.size(), '0') + digits;
}

List::Shared shared_chat(const std::string& id, const std::string& title) {
  registry::Chat c;
  c.id = id;
  c.title = title;
  return std::make_shared<const SharedRecord<registry::Chat>>(std::move(c));
}

const std::string& key(const registry::Chat& chat) { return chat.id; }

// The list, checked whole against the model: size, order, records, the
// random access the finders use, and the shared holders.
void expect_list(const List& list, const std::map<std::string, List::Shared>& model) {
  ASSERT_EQ(list.size(), model.size());
  std::size_t i = 0;
  auto shared = list.shared().begin();
  for (const auto& [id, record] : model) {
    EXPECT_EQ(list[i].id, id);
    EXPECT_EQ(*shared, record) << id;
    ++shared;
    ++i;
  }
  EXPECT_TRUE(std::ranges::is_sorted(list, {}, &registry::Chat::id));
  EXPECT_EQ(std::ranges::distance(list.begin(), list.end()), static_cast<std::ptrdiff_t>(model.size()));
  for (const auto& [id, record] : model) {
    const auto* found = find_chat(list, id);
    ASSERT_NE(found, nullptr) << id;
    EXPECT_EQ(found, &record->record());
  }
  EXPECT_EQ(find_chat(list, "chat-none"), nullptr);
}

TEST(RecordList, ChangesAppliedToTheListBeforeGiveTheListAsItStands) {
  std::map<std::string, List::Shared> model;
  List list;
  std::mt19937 random(7);
  // Each step names ids to add, rename or remove: at the front, the back,
  // across chunk boundaries, in bulk and one by one.
  struct Step {
    std::string what;
    int from, to, stride;
    enum { put, remove } kind;
  };
  const std::vector<Step> steps{
      {"a first list of many", 0, 3000, 2, Step::put},
      {"one chat renamed", 1500, 1501, 1, Step::put},
      {"chats added between the others", 1, 3001, 2, Step::put},
      {"one chat added before all", 0, 1, 1, Step::put},
      {"chats added after all", 6000, 6010, 1, Step::put},
      {"a run removed across chunks", 100, 900, 1, Step::remove},
      {"every third chat renamed", 0, 6010, 3, Step::put},
      {"the first chats removed", 0, 50, 1, Step::remove},
      {"a run added back where it was removed", 100, 900, 1, Step::put},
      {"an absent chat removed", 9000, 9001, 1, Step::remove},
      {"every other chat removed", 0, 6010, 2, Step::remove},
      {"most of the rest removed, a few left in each chunk", 1, 6010, 4, Step::remove},
      {"every chat removed", 0, 9000, 1, Step::remove},
      {"one chat after none", 5, 6, 1, Step::put},
  };
  int generation = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ++generation;
    const List before = list;
    std::map<std::string, List::Shared> now = model;
    std::vector<std::string> ids;
    for (int n = step.from; n < step.to; n += step.stride) {
      const auto id = id_of(n);
      ids.push_back(id);
      if (step.kind == Step::put) now[id] = shared_chat(id, "t" + std::to_string(generation));
      else now.erase(id);
    }
    // Given in order, as the views give them.
    std::ranges::shuffle(ids, random);
    std::ranges::sort(ids);
    list = before.with_changes(
        ids,
        [&](std::string_view id) -> List::Shared {
          auto it = now.find(std::string(id));
          return it == now.end() ? nullptr : it->second;
        },
        key);
    const auto was = std::exchange(model, std::move(now));
    expect_list(list, model);
    // The list before is left as it was.
    expect_list(before, was);
    EXPECT_TRUE(list == List(std::vector<List::Shared>(list.shared().begin(), list.shared().end())));
  }
}

TEST(RecordList, NoChangeKeepsTheListEqual) {
  std::vector<List::Shared> records;
  for (int n = 0; n < 500; ++n) records.push_back(shared_chat(id_of(n), "t"));
  const List list(records);
  const auto same = list.with_changes({}, [](std::string_view) -> List::Shared { return nullptr; }, key);
  EXPECT_TRUE(same == list);
  EXPECT_EQ(same.size(), 500u);
  EXPECT_EQ(same.front().id, id_of(0));
  EXPECT_EQ(same.back().id, id_of(499));
  EXPECT_EQ(same.at(250).id, id_of(250));
  EXPECT_THROW((void)same.at(500), std::out_of_range);
}

}  // namespace
}  // namespace tessarin::engine::workspace
