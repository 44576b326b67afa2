// One peer's random edits against a plain model of the same sequence: long
// histories with thousands of runs, tombstones and moves must read back
// exactly, locally and on replicas fed by snapshot or by updates.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crdt/document.hpp"
#include "doc_test_util.hpp"

namespace tessarin::crdt {
namespace {

using testing::ok;
using Blob = std::vector<std::uint8_t>;

// The model keeps one code point per entry, so joining the entries gives the UTF-8 text that the
// document should return.
std::string join(const std::vector<std::string>& chars) {
  std::string out;
  for (const auto& c : chars) out += c;
  return out;
}

TEST(CrdtModel, TextWithThousandsOfRunsMatchesAPlainString) {
  const ContainerId text = Document::root("t", ContainerType::text);
  std::mt19937 rng(7);
  // Draws from 0 to n - 1 inclusive. n must be at least 1, because n - 1 wraps around for an
  // unsigned zero.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // Glyphs of one to four UTF-8 bytes, so a position counted in bytes would soon disagree with the
  // model's index.
  static const char* glyphs[] = {"a", "b", "é", "日", "🙂", " "};
  Document doc(1);
  std::vector<Blob> updates;
  // The span only views the bytes, so each blob is copied for the replay at the end.
  auto sub =
      doc.subscribe_local_update([&](std::span<const std::uint8_t> b) { updates.emplace_back(b.begin(), b.end()); });
  std::vector<std::string> model;  // one code point per entry
  for (int step = 0; step < 4000; ++step) {
    // An empty model must insert, since the other branch calls pick(model.size()). Otherwise two
    // draws in three insert, which keeps the text growing.
    if (model.empty() || pick(3) != 0) {
      std::size_t pos = pick(model.size() + 1);
      std::vector<std::string> add;
      for (std::size_t n = 1 + pick(3); n > 0; --n) add.push_back(glyphs[pick(std::size(glyphs))]);
      ASSERT_TRUE(doc.text_insert(text, pos, join(add)));
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(pos), add.begin(), add.end());
    } else {
      std::size_t pos = pick(model.size());
      // The length stops at the end of the text: with 10 entries and pos 8, min(5, 2) is 2, so len
      // is 1 or 2.
      std::size_t len = 1 + pick(std::min<std::size_t>(5, model.size() - pos));
      ASSERT_TRUE(doc.text_delete(text, pos, len));
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(pos),
                  model.begin() + static_cast<std::ptrdiff_t>(pos + len));
    }
    // Commits and comparisons fall on different steps: at step 250 the last commit was at 249, so
    // the read must include an edit still uncommitted.
    if (step % 3 == 0) doc.commit();
    if (step % 250 == 0) {
      ASSERT_EQ(ok(doc.text(text)), join(model)) << "step " << step;
    }
  }
  doc.commit();
  EXPECT_EQ(ok(doc.text(text)), join(model));
  EXPECT_EQ(ok(doc.length(text)), model.size());

  auto from_snapshot = ok(Document::from_blobs(2, doc.export_snapshot(), {}));
  EXPECT_EQ(ok(from_snapshot->text(text)), join(model));
  // Updates in reverse order: everything waits until the first arrives.
  Document from_updates(3);
  for (auto it = updates.rbegin(); it != updates.rend(); ++it) ASSERT_TRUE(from_updates.import(*it));
  EXPECT_EQ(ok(from_updates.text(text)), join(model));
}

TEST(CrdtModel, ListsAndMovableListsMatchAPlainVector) {
  for (ContainerType type : {ContainerType::list, ContainerType::movable_list}) {
    const ContainerId list = Document::root("l", type);
    std::mt19937 rng(11);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    Document doc(1);
    ValueList model;
    std::int64_t next = 0;
    for (int step = 0; step < 3000; ++step) {
      // A plain list draws 0 to 2, which gives inserts and deletes only; a movable list draws 0 to
      // 4, adding moves (3) and sets (4).
      std::size_t what = pick(type == ContainerType::movable_list ? 5 : 3);
      if (model.empty() || what == 0 || what == 1) {
        std::size_t pos = pick(model.size() + 1);
        // Braced initialisers run left to right, so the two values are consecutive. No number is
        // used twice, so a misplaced element shows up in the comparison.
        std::vector<Value> add{Value(next++), Value(next++)};
        ASSERT_TRUE(doc.list_insert_many(list, pos, add));
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(pos), add.begin(), add.end());
      } else if (what == 2) {
        std::size_t pos = pick(model.size());
        std::size_t len = 1 + pick(std::min<std::size_t>(3, model.size() - pos));
        ASSERT_TRUE(doc.list_delete(list, pos, len));
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(pos),
                    model.begin() + static_cast<std::ptrdiff_t>(pos + len));
      } else if (what == 4) {
        std::size_t pos = pick(model.size());
        ASSERT_TRUE(doc.list_set(list, pos, Value(next++)));
        model[pos] = Value(next - 1);
      } else {
        // The target index counts after the removal, as the erase and insert below do: in [a, b,
        // c, d], from 1 to 3 gives [a, c, d, b]. The largest draw, size - 1, is then the end of
        // the shortened list.
        std::size_t from = pick(model.size()), to = pick(model.size());
        ASSERT_TRUE(doc.list_move(list, from, to));
        Value v = model[from];
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(from));
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(to), v);
      }
      if (step % 4 == 0) doc.commit();
      if (step % 300 == 0) {
        ASSERT_EQ(ok(doc.deep_value(list)), Value(model)) << "step " << step;
      }
    }
    // The last commit in the loop is at step 2996, so the edits of steps 2997 to 2999 are still
    // open here.
    doc.commit();
    EXPECT_EQ(ok(doc.deep_value(list)), Value(model));
    auto copy = ok(Document::from_blobs(2, doc.export_snapshot(), {}));
    EXPECT_EQ(ok(copy->deep_value(list)), Value(model));
    for (std::size_t i = 0; i < model.size(); i += 97) EXPECT_EQ(ok(copy->get_at(list, i)), model[i]);
  }
}

}  // namespace
}  // namespace tessarin::crdt
