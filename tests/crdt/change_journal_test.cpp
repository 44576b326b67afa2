// The document's record of changed containers: a reader that reads again
// only the containers named since its mark must always see what a full
// read sees, through edits, commits, rollbacks and imports.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "crdt/document.hpp"
#include "doc_test_util.hpp"

namespace tessarin::crdt {
namespace {

using testing::ok;

const ContainerId map_root = Document::root("m", ContainerType::map);
const ContainerId list_root = Document::root("l", ContainerType::list);
const ContainerId text_root = Document::root("t", ContainerType::text);
const std::vector<std::string> keys = {"a", "b", "c"};

// A container's own content, nested containers by id: what a change of
// that container alone can alter. "gone" when it does not exist.
std::string shallow(const Document& doc, const ContainerId& c) {
  if (!doc.length(c)) return "gone";
  std::string out;
  if (c.type == ContainerType::map) {
    for (const auto& key : keys) {
      auto v = doc.get(c, key);
      out += key + "=" + (v ? (v->get_if<ContainerId>() ? v->get_if<ContainerId>()->to_string() : v->debug_string())
                            : std::string("-")) +
             ";";
    }
  } else if (c.type == ContainerType::list) {
    auto n = ok(doc.length(c));
    for (std::size_t i = 0; i < n; ++i) {
      auto v = ok(doc.get_at(c, i));
      out += (v.get_if<ContainerId>() ? v.get_if<ContainerId>()->to_string() : v.debug_string()) + ",";
    }
  } else {
    out = ok(doc.text(c));
  }
  return out;
}

// Every container the generator makes: the roots and their children.
struct Known {
  std::vector<ContainerId> all{map_root, list_root, text_root};
  void add(const ContainerId& c) {
    if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
  }
};

// One random edit of `doc`; the containers it creates join `known`.
void random_edit(Document& doc, Known& known, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const auto& c = known.all[pick(known.all.size())];
  if (!doc.length(c)) return;  // a child of a rolled-back edit
  const auto value = Value(static_cast<std::int64_t>(pick(100)));
  if (c.type == ContainerType::map) {
    const auto& key = keys[pick(keys.size())];
    switch (pick(3)) {
      case 0: (void)doc.map_set(c, key, value); break;
      case 1: (void)doc.map_delete(c, key); break;
      default:
        if (auto child = doc.map_set_container(c, key, pick(2) ? ContainerType::text : ContainerType::map))
          known.add(*child);
    }
  } else if (c.type == ContainerType::list) {
    const auto n = ok(doc.length(c));
    switch (pick(3)) {
      case 0: (void)doc.list_insert(c, pick(n + 1), value); break;
      case 1:
        if (n > 0) (void)doc.list_delete(c, pick(n), 1);
        break;
      default:
        if (auto child = doc.list_insert_container(c, pick(n + 1), ContainerType::map)) known.add(*child);
    }
  } else {
    const auto n = ok(doc.length(c));
    if (pick(3) == 0 && n > 0) (void)doc.text_delete(c, pick(n), 1);
    else (void)doc.text_insert(c, pick(n + 1), "xy");
  }
}

TEST(ChangeJournal, AReaderOfTheNamedContainersSeesWhatAFullReadSees) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Document doc(1);
    Document other(2);
    Known known;
    std::map<ContainerId, std::string> kept;
    auto mark = doc.change_mark();
    for (const auto& c : known.all) kept[c] = shallow(doc, c);

    for (int step = 0; step < 400; ++step) {
      switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
        case 0: doc.commit(); break;
        case 1: doc.rollback(); break;
        case 2: {
          // The other peer edits on its own and its change comes in.
          for (int i = 0; i < 3; ++i) random_edit(other, known, rng);
          other.commit();
          testing::pull(doc, other);
          break;
        }
        case 3: testing::pull(other, doc); break;
        default: random_edit(doc, known, rng);
      }
      if (std::uniform_int_distribution<int>(0, 2)(rng) != 0) continue;
      // Read again: only what was named, then check it against a full read.
      // No answer (the first import loads into the empty document) reads
      // everything again.
      auto changes = doc.changes_since(mark);
      for (const auto& c : known.all) {
        const bool named = !changes.containers ||
                           std::binary_search(changes.containers->begin(), changes.containers->end(), c);
        auto now = shallow(doc, c);
        if (!named && kept.contains(c))
          ASSERT_EQ(kept[c], now) << c.to_string() << " changed unnamed at step " << step;
        kept[c] = std::move(now);
      }
      mark = changes.mark;
    }
  }
}

TEST(ChangeJournal, AMarkTheRecordNoLongerReachesGetsNoAnswer) {
  Document doc(1);
  const auto before = doc.change_mark();
  ASSERT_TRUE(doc.map_set(map_root, "a", Value(1)));
  doc.commit();
  auto changes = doc.changes_since(before);
  ASSERT_TRUE(changes.containers);
  EXPECT_EQ(*changes.containers, std::vector<ContainerId>{map_root});
  // Nothing since: nothing named.
  EXPECT_EQ(doc.changes_since(changes.mark).containers, std::vector<ContainerId>{});

  // A streamed text noted over and over stays one note.
  const auto streaming = doc.change_mark();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(doc.text_append(text_root, "x"));
  doc.commit();
  EXPECT_EQ(doc.changes_since(streaming).containers, std::vector<ContainerId>{text_root});

  // Many distinct containers push the old notes out.
  const auto old = doc.change_mark();
  for (int i = 0; i < 5000; ++i) {
    auto child = ok(doc.list_insert_container(list_root, 0, ContainerType::map));
    ASSERT_TRUE(doc.map_set(child, "a", Value(i)));
  }
  doc.commit();
  EXPECT_FALSE(doc.changes_since(old).containers);
  EXPECT_FALSE(doc.changes_since(before).containers);
}

TEST(ChangeJournal, ASnapshotLoadedIntoAnEmptyDocumentNamesEverything) {
  Document source(1);
  ASSERT_TRUE(source.map_set(map_root, "a", Value(1)));
  source.commit();
  Document doc(2);
  EXPECT_EQ(shallow(doc, map_root), "a=-;b=-;c=-;");  // the state is built, empty
  const auto mark = doc.change_mark();
  ASSERT_TRUE(doc.import(source.export_snapshot()));
  EXPECT_FALSE(doc.changes_since(mark).containers);
  EXPECT_EQ(shallow(doc, map_root), "a=1;b=-;c=-;");
}

}  // namespace
}  // namespace tessarin::crdt
