// Semantics of the document's containers: maps, lists, movable lists and
// text, edited locally and merged between peers.
#include "crdt/document.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json/parse.hpp"
#include "doc_test_util.hpp"

namespace tessarin::crdt {
namespace {

using testing::ok;
using testing::sync;

const ContainerId map_root = Document::root("m", ContainerType::map);
const ContainerId list_root = Document::root("l", ContainerType::list);
const ContainerId text_root = Document::root("t", ContainerType::text);
const ContainerId queue = Document::root("q", ContainerType::movable_list);

TEST(CrdtMap, ConcurrentWritesResolveByLamportThenPeer) {
  Document a(1), b(2);
  // Same Lamport time: the larger peer wins.
  ASSERT_TRUE(a.map_set(map_root, "k", Value("from a")));
  ASSERT_TRUE(b.map_set(map_root, "k", Value("from b")));
  a.commit();
  b.commit();
  sync(a, b);
  EXPECT_EQ(ok(a.get(map_root, "k")), Value("from b"));
  EXPECT_EQ(a.deep_value(), b.deep_value());

  // A write that has seen more history wins over the larger peer.
  ASSERT_TRUE(a.map_set(map_root, "x", Value(1)));
  a.commit();
  ASSERT_TRUE(a.map_set(map_root, "k", Value("a again")));
  ASSERT_TRUE(b.map_set(map_root, "k", Value("b again")));
  a.commit();
  b.commit();
  sync(a, b);
  EXPECT_EQ(ok(b.get(map_root, "k")), Value("a again"));
  EXPECT_EQ(a.deep_value(), b.deep_value());
}

TEST(CrdtMap, DeleteAndConcurrentWriteConverge) {
  Document a(1), b(2);
  ASSERT_TRUE(a.map_set(map_root, "k", Value(1)));
  a.commit();
  sync(a, b);
  ASSERT_TRUE(a.map_delete(map_root, "k"));
  a.commit();
  // b's write is concurrent with the delete and has the larger peer.
  ASSERT_TRUE(b.map_set(map_root, "k", Value(2)));
  b.commit();
  sync(a, b);
  EXPECT_EQ(ok(a.get(map_root, "k")), Value(2));
  EXPECT_EQ(a.deep_value(), b.deep_value());
  // A later delete removes it everywhere, and an old write arriving after
  // it does not bring it back.
  ASSERT_TRUE(a.map_delete(map_root, "k"));
  a.commit();
  sync(a, b);
  EXPECT_FALSE(b.get(map_root, "k"));
  EXPECT_EQ(ok(b.length(map_root)), 0u);
}

TEST(CrdtMap, HoldsEveryValueKindAndNestedContainers) {
  Document a(1);
  ValueMap nested{{"z", Value(ValueList{Value(1), Value("two")})}, {"a", Value(Null{})}};
  ASSERT_TRUE(a.map_set(map_root, "null", Value()));
  ASSERT_TRUE(a.map_set(map_root, "bool", Value(true)));
  ASSERT_TRUE(a.map_set(map_root, "int", Value(std::int64_t{-9'000'000'000})));
  ASSERT_TRUE(a.map_set(map_root, "double", Value(0.25)));
  ASSERT_TRUE(a.map_set(map_root, "string", Value("héllo")));
  ASSERT_TRUE(a.map_set(map_root, "bytes", Value(Bytes{0, 255, 7})));
  ASSERT_TRUE(a.map_set(map_root, "plain", Value(nested)));
  auto child = ok(a.map_set_container(map_root, "child", ContainerType::list));
  ASSERT_TRUE(a.list_insert(child, 0, Value("in child")));
  a.commit();
  // Containers may not be smuggled in as plain values.
  EXPECT_FALSE(a.map_set(map_root, "bad", Value(ValueList{Value(child)})));

  ValueMap want{{"null", Value()},
                {"bool", Value(true)},
                {"int", Value(std::int64_t{-9'000'000'000})},
                {"double", Value(0.25)},
                {"string", Value("héllo")},
                {"bytes", Value(Bytes{0, 255, 7})},
                {"plain", Value(nested)},
                {"child", Value(ValueList{Value("in child")})}};
  EXPECT_EQ(ok(a.deep_value(map_root)), Value(want));
  // A shallow read shows the child as its id.
  EXPECT_EQ(ok(a.get(map_root, "child")), Value(child));

  auto b = ok(Document::from_blobs(2, a.export_snapshot(), {}));
  EXPECT_EQ(ok(b->deep_value(map_root)), Value(want));
}

// Plain values nest lists and maps at most json::max_depth deep, as JSON
// counts them: such a value survives the document's own snapshot, and a
// deeper one, which no reader would take back, is refused by every edit.
TEST(CrdtMap, PlainValuesNestAtMostTheJsonDepth) {
  auto nested = [](std::size_t depth, bool in_maps) {
    Value v(1);
    for (std::size_t i = 0; i < depth; ++i) v = in_maps ? Value(ValueMap{{"k", v}}) : Value(ValueList{v});
    return v;
  };
  Document a(1);
  for (bool in_maps : {false, true}) {
    std::string key = in_maps ? "maps" : "lists";
    ASSERT_TRUE(a.map_set(map_root, key, nested(json::max_depth, in_maps)));
    ASSERT_TRUE(a.list_insert(list_root, 0, nested(json::max_depth, in_maps)));
    ASSERT_TRUE(a.list_insert(queue, 0, Value(0)));
    ASSERT_TRUE(a.list_set(queue, 0, nested(json::max_depth, in_maps)));
  }
  // An empty list is one deep.
  ASSERT_TRUE(a.map_set(map_root, "empty", Value(ValueList{nested(json::max_depth - 1, false)})));
  a.commit();
  const Value before = a.deep_value();
  const VersionVector version = a.version();

  for (std::size_t depth : {json::max_depth + 1, 2 * json::max_depth, std::size_t{1'000}}) {
    auto refused = a.map_set(map_root, "deep", nested(depth, false));
    ASSERT_FALSE(refused) << depth;
    EXPECT_EQ(refused.error().message(),
              fmt::format("the value of key \"deep\" nests lists and maps more than {} deep", json::max_depth));
    EXPECT_FALSE(a.map_set(map_root, "deep", nested(depth, true)));
    EXPECT_FALSE(a.list_insert_many(list_root, 0, {Value(1), nested(depth, true)}));  // none of them goes in
    EXPECT_FALSE(a.list_set(queue, 0, nested(depth, false)));
  }
  Value empty_too_deep(ValueList{});
  for (std::size_t i = 0; i < json::max_depth; ++i) empty_too_deep = Value(ValueList{empty_too_deep});
  EXPECT_FALSE(a.map_set(map_root, "deep", empty_too_deep));
  a.commit();
  EXPECT_EQ(a.version(), version);
  EXPECT_EQ(a.deep_value(), before);

  auto b = Document::from_blobs(2, a.export_snapshot(), {});
  ASSERT_TRUE(b) << b.error().chain_text();
  EXPECT_EQ((*b)->deep_value(), before);
}

TEST(CrdtText, PositionsCountUnicodeCodePoints) {
  Document a(1);
  ASSERT_TRUE(a.text_insert(text_root, 0, "héllo 🙂!"));
  ASSERT_TRUE(a.text_insert(text_root, 7, "日本"));  // after the emoji
  EXPECT_EQ(ok(a.text(text_root)), "héllo 🙂日本!");
  EXPECT_EQ(ok(a.length(text_root)), 10u);
  ASSERT_TRUE(a.text_delete(text_root, 1, 1));  // the é
  ASSERT_TRUE(a.text_delete(text_root, 5, 3));  // 🙂日本
  EXPECT_EQ(ok(a.text(text_root)), "hllo !");
  a.commit();
  auto b = ok(Document::from_blobs(2, a.export_snapshot(), {}));
  EXPECT_EQ(ok(b->text(text_root)), "hllo !");
}

TEST(CrdtText, RejectedEditsChangeNothing) {
  Document a(1);
  ASSERT_TRUE(a.text_insert(text_root, 0, "abc"));
  a.commit();
  VersionVector before = a.version();
  EXPECT_FALSE(a.text_insert(text_root, 4, "x"));                                               // past the end
  EXPECT_FALSE(a.text_insert(text_root, 0, "\xC3"));                                            // cut UTF-8
  EXPECT_FALSE(a.text_insert(text_root, 0, "\xED\xA0\x80"));                                    // a surrogate
  EXPECT_FALSE(a.text_delete(text_root, 2, 2));                                                 // runs past the end
  EXPECT_FALSE(a.text_insert(map_root, 0, "x"));                                                // not a text
  EXPECT_FALSE(a.list_insert(text_root, 0, Value(1)));                                          // not a list
  EXPECT_FALSE(a.list_move(list_root, 0, 0));                                                   // not movable
  EXPECT_FALSE(a.text_insert(ContainerId::child_of({9, 9}, ContainerType::text), 0, "x"));  // no such child
  a.commit();
  EXPECT_EQ(a.version(), before);
  EXPECT_EQ(ok(a.text(text_root)), "abc");
}

TEST(CrdtText, ConcurrentInsertsAtOnePlaceDoNotInterleave) {
  Document a(1), b(2), c(3);
  ASSERT_TRUE(a.text_insert(text_root, 0, "[]"));
  a.commit();
  sync(a, b);
  sync(a, c);
  // Each peer types a word one character per commit at the same spot.
  for (char ch : std::string("abc")) {
    ASSERT_TRUE(a.text_insert(text_root, ok(a.length(text_root)) - 1, std::string(1, ch)));
    a.commit();
  }
  for (char ch : std::string("xyz")) {
    ASSERT_TRUE(b.text_insert(text_root, ok(b.length(text_root)) - 1, std::string(1, ch)));
    b.commit();
  }
  for (char ch : std::string("123")) {
    ASSERT_TRUE(c.text_insert(text_root, ok(c.length(text_root)) - 1, std::string(1, ch)));
    c.commit();
  }
  sync(a, b);
  sync(b, c);
  sync(a, c);
  std::string t = ok(a.text(text_root));
  EXPECT_EQ(t, ok(b.text(text_root)));
  EXPECT_EQ(t, ok(c.text(text_root)));
  EXPECT_EQ(t.size(), 11u);
  for (const char* word : {"abc", "xyz", "123"}) EXPECT_NE(t.find(word), std::string::npos) << t;
}

TEST(CrdtText, StreamedAppendsAreStoredAsRuns) {
  // Twenty thousand characters, ten per commit: as runs the history and the
  // state stay near the size of the text itself; one node per character
  // would cost tens of bytes each.
  Document a(1);
  auto part = ok(a.map_set_container(map_root, "text", ContainerType::text));
  a.commit();
  std::size_t base = a.memory_estimate();
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(a.text_insert(part, static_cast<std::size_t>(i) * 10, "0123456789"));
    a.commit();
  }
  std::size_t grown = a.memory_estimate() - base;
  EXPECT_LT(grown, 20000u * 4) << grown;
  auto snapshot = a.export_snapshot();
  auto b = ok(Document::from_blobs(2, snapshot, {}));
  EXPECT_EQ(ok(b->length(part)), 20000u);
  EXPECT_LT(b->memory_estimate(), 20000u * 4);
}

TEST(CrdtText, AppendGoesAfterTheLastVisibleCharacter) {
  // Appending is inserting at the length: the same origin, so the same
  // place on every replica, also with deleted characters at the end and
  // another peer's text there.
  Document a(1), b(2);
  ASSERT_TRUE(a.text_append(text_root, "héllo"));
  a.commit();
  sync(a, b);
  ASSERT_TRUE(b.text_append(text_root, " wörld"));
  ASSERT_TRUE(b.text_delete(text_root, 9, 2));  // "héllo wör"
  b.commit();
  sync(a, b);
  ASSERT_TRUE(a.text_append(text_root, "!"));
  ASSERT_TRUE(b.text_insert(text_root, *b.length(text_root), "?"));
  a.commit();
  b.commit();
  sync(a, b);
  EXPECT_EQ(ok(a.text(text_root)), ok(b.text(text_root)));
  EXPECT_EQ(ok(a.text(text_root)), "héllo wör?!");

  Value before = a.deep_value();
  EXPECT_FALSE(a.text_append(text_root, "\xFF"));
  EXPECT_FALSE(a.text_append(map_root, "x"));
  EXPECT_FALSE(a.text_append(ContainerId::child_of({9, 9}, ContainerType::text), "x"));
  EXPECT_TRUE(a.text_append(text_root, ""));
  EXPECT_EQ(a.deep_value(), before);
}

TEST(CrdtDocument, ResolveWalksKeysAndIndexesToAContainer) {
  Document a(1);
  auto messages = Document::root("messages", ContainerType::list);
  auto msg = ok(a.list_insert_container(messages, 0, ContainerType::map));
  auto parts = ok(a.map_set_container(msg, "parts", ContainerType::list));
  ASSERT_TRUE(a.list_insert(parts, 0, Value("plain")));
  auto part = ok(a.list_insert_container(parts, 1, ContainerType::map));
  auto text = ok(a.map_set_container(part, "text", ContainerType::text));
  ASSERT_TRUE(a.map_set(part, "kind", Value("text")));

  const PathStep to_text[] = {std::size_t{0}, "parts", std::size_t{1}, "text"};
  EXPECT_EQ(ok(a.resolve(messages, to_text)), text);
  EXPECT_EQ(ok(a.resolve(messages, std::span(to_text).first(2))), parts);
  EXPECT_EQ(ok(a.resolve(msg, {})), msg);

  struct Case {
    const char* what;
    std::vector<PathStep> steps;
  };
  const Case cases[] = {
      {"index 1 is outside", {std::size_t{1}}},
      {"key \"nope\" is not set", {std::size_t{0}, "nope"}},
      {"is not a map", {std::size_t{0}, "parts", "text"}},
      {"is not a list", {std::size_t{0}, std::size_t{0}}},
      {"step 2 does not lead to a container", {std::size_t{0}, "parts", std::size_t{0}}},
      {"step 3 does not lead to a container", {std::size_t{0}, "parts", std::size_t{1}, "kind"}},
  };
  for (const auto& c : cases) {
    auto r = a.resolve(messages, c.steps);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message().find(c.what), std::string::npos) << r.error().message();
  }
  EXPECT_FALSE(a.resolve(ContainerId::child_of({9, 9}, ContainerType::map), {}));
}

TEST(CrdtList, InsertDeleteAndConcurrentEditsConverge) {
  Document a(1), b(2);
  ASSERT_TRUE(a.list_insert_many(list_root, 0, {Value(1), Value(2), Value(3), Value(4)}));
  a.commit();
  sync(a, b);
  ASSERT_TRUE(a.list_delete(list_root, 1, 2));         // a removes 2 and 3
  ASSERT_TRUE(b.list_insert(list_root, 2, Value(9)));  // b inserts between them
  ASSERT_TRUE(b.list_delete(list_root, 0, 1));         // and removes 1
  a.commit();
  b.commit();
  sync(a, b);
  EXPECT_EQ(ok(a.deep_value(list_root)), Value(ValueList{Value(9), Value(4)}));
  EXPECT_EQ(a.deep_value(), b.deep_value());
  EXPECT_EQ(ok(a.get_at(list_root, 1)), Value(4));
  EXPECT_FALSE(a.get_at(list_root, 2));
}

ValueList ints(std::initializer_list<int> xs) {
  ValueList out;
  for (int x : xs) out.push_back(Value(x));
  return out;
}

TEST(CrdtMovableList, MovePutsTheElementAtTheTargetIndex) {
  struct Case {
    std::size_t from, to;
    ValueList want;
  };
  const Case cases[] = {
      {0, 2, ints({1, 2, 0, 3})}, {0, 3, ints({1, 2, 3, 0})}, {3, 0, ints({3, 0, 1, 2})},
      {2, 1, ints({0, 2, 1, 3})}, {1, 2, ints({0, 2, 1, 3})}, {1, 1, ints({0, 1, 2, 3})},
  };
  for (const auto& c : cases) {
    Document a(1);
    ASSERT_TRUE(a.list_insert_many(queue, 0, {Value(0), Value(1), Value(2), Value(3)}));
    ASSERT_TRUE(a.list_move(queue, c.from, c.to));
    EXPECT_EQ(ok(a.deep_value(queue)), Value(c.want)) << c.from << "->" << c.to;
    a.commit();
    auto b = ok(Document::from_blobs(2, a.export_snapshot(), {}));
    EXPECT_EQ(ok(b->deep_value(queue)), Value(c.want)) << c.from << "->" << c.to;
  }
  Document a(1);
  ASSERT_TRUE(a.list_insert(queue, 0, Value(0)));
  EXPECT_FALSE(a.list_move(queue, 0, 1));
}

TEST(CrdtMovableList, ConcurrentMovesOfOneElementConvergeToOnePlace) {
  Document a(1), b(2), c(3);
  ASSERT_TRUE(a.list_insert_many(queue, 0, {Value(0), Value(1), Value(2), Value(3), Value(4)}));
  a.commit();
  sync(a, b);
  sync(a, c);
  ASSERT_TRUE(a.list_move(queue, 0, 4));
  ASSERT_TRUE(b.list_move(queue, 0, 2));
  ASSERT_TRUE(c.list_move(queue, 0, 1));
  ASSERT_TRUE(c.list_move(queue, 4, 0));  // and another element at once
  a.commit();
  b.commit();
  c.commit();
  sync(a, b);
  sync(b, c);
  sync(a, c);
  Value v = ok(a.deep_value(queue));
  EXPECT_EQ(v, ok(b.deep_value(queue)));
  EXPECT_EQ(v, ok(c.deep_value(queue)));
  const auto& list = *v.get_if<ValueList>();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(std::count(list.begin(), list.end(), Value(0)), 1);
  // The three moves share a Lamport time, so the largest peer's wins.
  EXPECT_EQ(list[0], Value(4));
  EXPECT_EQ(list[2], Value(0));
}

TEST(CrdtMovableList, DeleteWinsOverConcurrentMove) {
  Document a(1), b(2);
  ASSERT_TRUE(a.list_insert_many(queue, 0, {Value(0), Value(1), Value(2)}));
  a.commit();
  sync(a, b);
  ASSERT_TRUE(a.list_delete(queue, 0, 1));
  ASSERT_TRUE(b.list_move(queue, 0, 2));
  ASSERT_TRUE(b.list_insert(queue, 0, Value(7)));
  a.commit();
  b.commit();
  sync(a, b);
  EXPECT_EQ(ok(a.deep_value(queue)), Value(ints({7, 1, 2})));
  EXPECT_EQ(a.deep_value(), b.deep_value());
}

TEST(CrdtMovableList, SetReplacesAValueInPlaceAndTheLaterSetWins) {
  Document a(1), b(2);
  ASSERT_TRUE(a.list_insert_many(queue, 0, {Value(0), Value(1), Value(2)}));
  a.commit();
  sync(a, b);
  // A set and a concurrent move of the same element: it moves and keeps
  // the new value.
  ASSERT_TRUE(a.list_set(queue, 0, Value("zero")));
  EXPECT_EQ(ok(a.get_at(queue, 0)), Value("zero"));
  ASSERT_TRUE(b.list_move(queue, 0, 2));
  a.commit();
  b.commit();
  sync(a, b);
  EXPECT_EQ(ok(a.deep_value(queue)), Value(ValueList{Value(1), Value(2), Value("zero")}));
  EXPECT_EQ(a.deep_value(), b.deep_value());

  // Concurrent sets: same Lamport time, the larger peer wins; a set that
  // has seen the other wins over it.
  ASSERT_TRUE(a.list_set(queue, 0, Value("a")));
  ASSERT_TRUE(b.list_set(queue, 0, Value("b")));
  a.commit();
  b.commit();
  sync(a, b);
  EXPECT_EQ(ok(a.get_at(queue, 0)), Value("b"));
  ASSERT_TRUE(a.list_set(queue, 0, Value("a again")));
  a.commit();
  sync(a, b);
  EXPECT_EQ(ok(b.get_at(queue, 0)), Value("a again"));

  // A delete wins over a concurrent set.
  ASSERT_TRUE(a.list_delete(queue, 1, 1));
  ASSERT_TRUE(b.list_set(queue, 1, Value("late")));
  a.commit();
  b.commit();
  sync(a, b);
  EXPECT_EQ(ok(a.deep_value(queue)), Value(ValueList{Value("a again"), Value("zero")}));
  EXPECT_EQ(a.deep_value(), b.deep_value());
  auto copy = ok(Document::from_blobs(3, a.export_snapshot(), {}));
  EXPECT_EQ(copy->deep_value(), a.deep_value());

  Value before = a.deep_value();
  EXPECT_FALSE(a.list_set(queue, 2, Value(1)));
  EXPECT_FALSE(a.list_set(list_root, 0, Value(1)));  // plain lists have no set
  EXPECT_FALSE(a.list_set(queue, 0, Value(ContainerId::child_of({1, 0}, ContainerType::map))));
  EXPECT_EQ(a.deep_value(), before);
}

TEST(CrdtDocument, DeepValueResolvesNestedContainersInKeyOrder) {
  Document a(1);
  auto messages = Document::root("messages", ContainerType::list);
  auto msg = ok(a.list_insert_container(messages, 0, ContainerType::map));
  ASSERT_TRUE(a.map_set(msg, "role", Value("agent")));
  auto parts = ok(a.map_set_container(msg, "parts", ContainerType::list));
  auto part = ok(a.list_insert_container(parts, 0, ContainerType::map));
  auto text = ok(a.map_set_container(part, "text", ContainerType::text));
  ASSERT_TRUE(a.text_insert(text, 0, "hi"));
  ASSERT_TRUE(a.map_set(part, "kind", Value("text")));
  a.commit();
  EXPECT_EQ(a.deep_value().debug_string(), R"({"messages":[{"parts":[{"kind":"text","text":"hi"}],"role":"agent"}]})");
}

}  // namespace
}  // namespace tessarin::crdt
