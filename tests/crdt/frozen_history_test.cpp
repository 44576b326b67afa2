// Documents whose history is long enough that its settled part is kept
// compressed: reads, exports, imports, merges with concurrent peers and
// rollbacks must see exactly what an uncompressed history would hold.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "crdt/document.hpp"
#include "doc_test_util.hpp"

namespace tessarin::crdt {
namespace {

using testing::ok;
using testing::sync;

const ContainerId map_root = ContainerId::root_of("m", ContainerType::map);
const ContainerId list_root = ContainerId::root_of("l", ContainerType::list);

// Several hundred kilobytes of history per peer, multi-byte characters
// included, so blocks are cut inside runs and between the bytes of
// characters' neighbours.
std::string chunk(int i) {
  return "Schritt " + std::to_string(i) + ": lädt die Datei, 更新 den Index und führt die Tests aus. ";
}

// Streams `chunks` chunks into a new text under map_root, one commit each;
// `big_value_every` > 0 also writes a 400-byte value every that many
// chunks, so the ops settle too. Returns the text and what it holds.
std::pair<ContainerId, std::string> stream(Document& doc, int chunks, int big_value_every = 0) {
  auto text = ok(doc.map_set_container(map_root, "text", ContainerType::text));
  doc.commit();
  std::string content;
  for (int i = 0; i < chunks; ++i) {
    EXPECT_TRUE(doc.text_append(text, chunk(i)));
    content += chunk(i);
    doc.commit();
    if (big_value_every > 0 && i % big_value_every == 0)
      EXPECT_TRUE(doc.map_set(map_root, "k" + std::to_string(i), Value(std::string(400, 'v'))));
  }
  doc.commit();
  return {text, content};
}

TEST(CrdtFrozenHistory, LongStreamReadsExportsAndFollowsTheSame) {
  Document a(1);
  // A follower that applies every commit as its update blob arrives (text
  // appends come in the compact form, resolved against the history).
  Document follower(9);
  auto feed = a.subscribe_local_update([&](std::span<const std::uint8_t> blob) {
    auto st = follower.import(blob);
    ASSERT_TRUE(st) << st.error().chain_text();
    EXPECT_TRUE(st->pending.empty());
  });
  auto text = ok(a.map_set_container(map_root, "text", ContainerType::text));
  a.commit();
  std::string want;
  for (int i = 0; i < 4000; ++i) {
    ASSERT_TRUE(a.text_append(text, chunk(i)));
    want += chunk(i);
    a.commit();
    if (i % 10 == 0) {
      // Map values and child containers created all along the history.
      ASSERT_TRUE(a.map_set(map_root, "k" + std::to_string(i), Value(std::string(300, static_cast<char>('a' + i % 26)))));
      auto part = ok(a.list_insert_container(list_root, ok(a.length(list_root)), ContainerType::map));
      ASSERT_TRUE(a.map_set(part, "n", Value(static_cast<std::int64_t>(i))));
      a.commit();
    }
  }
  ASSERT_GT(want.size(), 250'000u);
  EXPECT_EQ(ok(a.text(text)), want);
  EXPECT_EQ(ok(a.get(map_root, "k0")), Value(std::string(300, 'a')));
  EXPECT_EQ(ok(a.get(map_root, "k3990")), Value(std::string(300, static_cast<char>('a' + 3990 % 26))));
  auto first = ok(a.get_at(list_root, 0));
  ASSERT_TRUE(first.is<ContainerId>());
  EXPECT_EQ(ok(a.get(*first.get_if<ContainerId>(), "n")), Value(std::int64_t{0}));

  const Value all = a.deep_value();
  EXPECT_EQ(follower.deep_value(), all);
  auto loaded = ok(Document::from_blobs(2, a.export_snapshot(), {}));
  // A loaded history settles as it is read: compressed, well under its size.
  EXPECT_LT(loaded->memory_estimate(), want.size() / 2) << loaded->memory_estimate();
  EXPECT_EQ(loaded->deep_value(), all);
  // The loaded history keeps growing and exports again the same.
  ASSERT_TRUE(loaded->text_append(text, "weiter"));
  ASSERT_TRUE(loaded->map_set(map_root, "k0", Value("neu")));
  loaded->commit();
  auto again = ok(Document::from_blobs(3, loaded->export_snapshot(), {}));
  EXPECT_EQ(again->deep_value(), loaded->deep_value());
  EXPECT_EQ(ok(again->text(text)), want + "weiter");
  // Back to the first peer as an update from its own version.
  ASSERT_TRUE(a.import(loaded->export_since(a.version())));
  EXPECT_EQ(a.deep_value(), loaded->deep_value());
}

TEST(CrdtFrozenHistory, ConcurrentEditsInsideTheSettledPartConverge) {
  Document a(1), b(2);
  auto [text, old] = stream(a, 3000);
  // The settled text is held compressed: well under its size.
  EXPECT_LT(a.memory_estimate(), old.size() / 2) << a.memory_estimate();
  sync(a, b);
  auto chars = [](std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  auto byte_at = [&](std::size_t cp) {
    std::size_t seen = 0, i = 0;
    for (; i < old.size(); ++i)
      if ((static_cast<unsigned char>(old[i]) & 0xC0) != 0x80 && seen++ == cp) break;
    return i;
  };
  // B splits old runs deep in the settled part: an insert, and a delete
  // that spans many blocks. A appends at the end meanwhile.
  const std::size_t insert_at = 1001, delete_at = 50'000, delete_len = 90'000;
  ASSERT_TRUE(b.text_insert(text, insert_at, "«eingefügt»"));
  ASSERT_TRUE(b.text_delete(text, delete_at + chars("«eingefügt»"), delete_len));
  b.commit();
  ASSERT_TRUE(a.text_append(text, " – Ende"));
  a.commit();
  sync(a, b);
  std::string want = old.substr(0, byte_at(insert_at)) + "«eingefügt»" +
                     old.substr(byte_at(insert_at), byte_at(delete_at) - byte_at(insert_at)) +
                     old.substr(byte_at(delete_at + delete_len)) + " – Ende";
  EXPECT_EQ(ok(a.text(text)), want);
  EXPECT_EQ(ok(b.text(text)), want);
  auto loaded = ok(Document::from_blobs(3, b.export_snapshot(), {}));
  EXPECT_EQ(ok(loaded->text(text)), want);
}

TEST(CrdtFrozenHistory, RollbackAfterTheHistorySettledRestoresTheLastOp) {
  Document a(1), b(2);
  auto [text, want] = stream(a, 3000, 10);
  // The open transaction extends the last insert in place; rolled back,
  // the history holds what it held before.
  ASSERT_TRUE(a.text_append(text, "verworfen"));
  ASSERT_TRUE(a.map_set(map_root, "x", Value(1)));
  a.rollback();
  EXPECT_EQ(ok(a.text(text)), want);
  ASSERT_TRUE(a.text_append(text, "behalten"));
  a.commit();
  want += "behalten";
  sync(a, b);
  EXPECT_EQ(ok(b.text(text)), want);
  auto loaded = ok(Document::from_blobs(3, a.export_snapshot(), {}));
  EXPECT_EQ(ok(loaded->text(text)), want);
  EXPECT_FALSE(loaded->get(map_root, "x"));
}

}  // namespace
}  // namespace tessarin::crdt
