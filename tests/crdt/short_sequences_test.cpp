// Many short texts and lists, as a chat holds them (a single run each, kept
// in place), grown past one run by edits, deletes and concurrent inserts:
// every replica and every snapshot reads back what a plain model says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/document.hpp"
#include "doc_test_util.hpp"

namespace tessarin::crdt {
namespace {

using testing::ok;
using testing::sync;

const ContainerId items_root = ContainerId::root_of("items", ContainerType::list);

struct Edit {
  const char* name;
  // Applied on replica a and concurrently on b, both at the same Lamport
  // time; the result is what both read after they sync (b's peer is
  // higher, so its insert at the same place comes first).
  void (*on_a)(Document&, const ContainerId&);
  void (*on_b)(Document&, const ContainerId&);
  const char* expected;
};

void none(Document&, const ContainerId&) {}

Value s(const char* text) { return Value(std::string(text)); }

TEST(CrdtShortSequences, OneRunTextsGrowSplitAndMergeOnEveryReplica) {
  const Edit edits[] = {
      {"untouched", none, none, "streamed reply"},
      {"appended", [](Document& d, const ContainerId& t) { ASSERT_TRUE(d.text_append(t, " ends")); }, none,
       "streamed reply ends"},
      {"inserted inside", [](Document& d, const ContainerId& t) { ASSERT_TRUE(d.text_insert(t, 9, "long ")); }, none,
       "streamed long reply"},
      {"deleted inside", [](Document& d, const ContainerId& t) { ASSERT_TRUE(d.text_delete(t, 2, 3)); }, none,
       "stmed reply"},
      {"emptied", [](Document& d, const ContainerId& t) { ASSERT_TRUE(d.text_delete(t, 0, 14)); }, none, ""},
      {"concurrent at the end", [](Document& d, const ContainerId& t) { ASSERT_TRUE(d.text_append(t, "!")); },
       [](Document& d, const ContainerId& t) { ASSERT_TRUE(d.text_append(t, "?")); }, "streamed reply?!"},
      {"concurrent inside and delete",
       [](Document& d, const ContainerId& t) { ASSERT_TRUE(d.text_delete(t, 0, 9)); },
       [](Document& d, const ContainerId& t) { ASSERT_TRUE(d.text_insert(t, 4, "-")); }, "-reply"},
  };
  Document a(1);
  Document b(2);
  // Many containers, so each edit meets texts written in one commit and
  // texts streamed over several.
  constexpr int copies = 40;
  std::vector<std::vector<ContainerId>> texts(std::size(edits));
  for (std::size_t e = 0; e < std::size(edits); ++e) {
    for (int i = 0; i < copies; ++i) {
      auto map = ok(a.list_insert_container(items_root, ok(a.length(items_root)), ContainerType::map));
      auto text = ok(a.map_set_container(map, "text", ContainerType::text));
      if (i % 2 == 0) {
        ASSERT_TRUE(a.text_append(text, "streamed reply"));
      } else {
        for (const char* piece : {"stream", "ed ", "reply"}) {
          ASSERT_TRUE(a.text_append(text, piece));
          a.commit();
        }
      }
      texts[e].push_back(text);
    }
    a.commit();
  }
  sync(a, b);
  for (std::size_t e = 0; e < std::size(edits); ++e) {
    for (const auto& text : texts[e]) {
      edits[e].on_a(a, text);
      edits[e].on_b(b, text);
    }
    a.commit();
    b.commit();
    sync(a, b);
  }
  auto loaded = ok(Document::from_blobs(3, a.export_snapshot(), {}));
  for (Document* doc : {&a, &b, loaded.get()}) {
    for (std::size_t e = 0; e < std::size(edits); ++e)
      for (const auto& text : texts[e]) EXPECT_EQ(ok(doc->text(text)), edits[e].expected) << edits[e].name;
  }
  EXPECT_EQ(a.deep_value(), b.deep_value());
}

TEST(CrdtShortSequences, OneRunListsTakeConcurrentInsertsAndDeletes) {
  Document a(1);
  Document b(2);
  constexpr int list_count = 200;
  std::vector<ContainerId> lists;
  for (int i = 0; i < list_count; ++i) {
    auto list = ok(a.list_insert_container(items_root, ok(a.length(items_root)), ContainerType::list));
    ASSERT_TRUE(a.list_insert_many(list, 0, {s("x"), s("y")}));
    lists.push_back(list);
  }
  a.commit();
  sync(a, b);
  for (int i = 0; i < list_count; ++i) {
    const auto& list = lists[static_cast<std::size_t>(i)];
    if (i % 3 == 0) {
      ASSERT_TRUE(a.list_delete(list, 0, 1));
    } else if (i % 3 == 1) {
      ASSERT_TRUE(a.list_insert(list, 1, s("a")));
    }
    ASSERT_TRUE(b.list_insert(list, 2, s("b")));
  }
  a.commit();
  b.commit();
  sync(a, b);
  auto loaded = ok(Document::from_blobs(3, b.export_snapshot(), {}));
  for (Document* doc : {&a, &b, loaded.get()}) {
    for (int i = 0; i < list_count; ++i) {
      const auto& list = lists[static_cast<std::size_t>(i)];
      std::vector<Value> want = i % 3 == 0   ? std::vector<Value>{s("y"), s("b")}
                                : i % 3 == 1 ? std::vector<Value>{s("x"), s("a"), s("y"), s("b")}
                                             : std::vector<Value>{s("x"), s("y"), s("b")};
      ASSERT_EQ(ok(doc->length(list)), want.size()) << i;
      for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(ok(doc->get_at(list, k)), want[k]) << i;
    }
  }
}

}  // namespace
}  // namespace tessarin::crdt
