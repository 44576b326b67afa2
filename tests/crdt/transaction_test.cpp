// Transactions, subscriptions and concurrent use of one document.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "crdt/codec/blob.hpp"
#include "crdt/document.hpp"
#include "doc_test_util.hpp"

namespace tessarin::crdt {
namespace {

using testing::ok;
using Blob = std::vector<std::uint8_t>;

// Root ids come from a name and a type alone, so separate documents address the same container
// without exchanging its creation first. The tests below read a root in one replica that was
// written in another.
const ContainerId text_root = Document::root("t", ContainerType::text);
const ContainerId map_root = Document::root("m", ContainerType::map);
const ContainerId list_root = Document::root("l", ContainerType::list);

// A rollback must give back the counters the dropped edits used as well as their values. "kept"
// takes counters 0..3 and the three lost edits take 1 + 1 + 9 = 11 more, so the next commit has to
// start at 4 again, not at 15.
TEST(CrdtTransaction, RolledBackEditsNeverReachALaterCommit) {
  Document a(1);
  std::vector<Blob> updates;
  auto sub =
      a.subscribe_local_update([&](std::span<const std::uint8_t> b) { updates.emplace_back(b.begin(), b.end()); });
  ASSERT_TRUE(a.text_insert(text_root, 0, "kept"));
  a.commit();
  Value committed = a.deep_value();

  // A writer fails half-way through an entry and rolls back.
  auto entry = ok(a.list_insert_container(list_root, 0, ContainerType::map));
  ASSERT_TRUE(a.map_set(entry, "id", Value("half")));
  ASSERT_TRUE(a.text_insert(text_root, 4, " and lost"));
  // The text is 13 characters long at this point, "kept" and " and lost", so position 999 is out
  // of range. The failed insert stands for the error that makes a writer give up with three good
  // edits still open.
  EXPECT_FALSE(a.text_insert(text_root, 999, "x"));
  a.rollback();
  EXPECT_EQ(a.deep_value(), committed);
  EXPECT_FALSE(a.map_set(entry, "id", Value("gone")));  // the child went with it

  ASSERT_TRUE(a.map_set(map_root, "next", Value(1)));
  a.commit();
  // Two updates, one for "kept" and one for "next". Had the second started after the lost
  // counters, b would hold it as pending instead of applying it, and the values below would
  // differ.
  ASSERT_EQ(updates.size(), 2u);
  Document b(2);
  for (const auto& u : updates) ASSERT_TRUE(b.import(u));
  EXPECT_EQ(b.deep_value(), a.deep_value());
  EXPECT_EQ(ok(b.text(text_root)), "kept");
  EXPECT_EQ(ok(b.length(list_root)), 0u);
  // Counters continue where the committed history ended.
  EXPECT_EQ(a.version().get(1), 5);
}

// Neither replica calls commit here. The export closes a's transaction, which is why its version
// already shows the four atoms of "open", and the import closes b's, which is why the rollback
// after it leaves "x" in place.
TEST(CrdtTransaction, ImportAndExportCommitTheOpenTransaction) {
  Document a(1), b(2);
  ASSERT_TRUE(a.text_insert(text_root, 0, "open"));
  Blob snap = a.export_snapshot();
  EXPECT_EQ(a.version().get(1), 4);
  ASSERT_TRUE(b.map_set(map_root, "x", Value(1)));
  ASSERT_TRUE(b.import(snap));
  b.rollback();  // nothing left to roll back
  EXPECT_EQ(ok(b.get(map_root, "x")), Value(1));
  EXPECT_EQ(ok(b.text(text_root)), "open");
}

TEST(CrdtTransaction, ACommitDependsOnWhatOtherPeersDidSinceTheLastOne) {
  // Updates from many peers, then local commits with and without news in
  // between: each commit names the latest atom of every peer seen since the
  // one before, and nothing when there was none.
  Document doc(1);
  std::vector<Blob> updates;
  auto sub =
      doc.subscribe_local_update([&](std::span<const std::uint8_t> b) { updates.emplace_back(b.begin(), b.end()); });
  // Reads the dependencies back from the published bytes, so the test checks what other replicas
  // receive. They are sorted because the comparison should not depend on the order in which they
  // are stored.
  auto last_deps = [&] {
    auto decoded = ok(codec::decode_blob(updates.back()));
    EXPECT_EQ(decoded.changes.size(), 1u);
    // The check above only records a failure and goes on, since a fatal assertion cannot return
    // from a lambda that yields a value. The empty case is therefore handled before front() is
    // called.
    auto deps = decoded.changes.empty() ? std::vector<OpId>{} : decoded.changes.front().deps;
    std::sort(deps.begin(), deps.end());
    return deps;
  };
  auto peer_writes = [&](PeerId peer, int times) {
    Document other(peer);
    // Taking in the document's history first lets a returning peer continue its own counters: 250
    // resumes at 2 on its second call. It also means that later peers have already seen the
    // earlier ones.
    ASSERT_TRUE(other.import(doc.export_snapshot()));
    for (int i = 0; i < times; ++i) {
      ASSERT_TRUE(other.map_set(map_root, "k" + std::to_string(peer), Value(std::int64_t{i})));
      other.commit();
    }
    // Only what the document lacks is sent, so each call brings news from this one peer.
    ASSERT_TRUE(doc.import(other.export_since(doc.version())));
  };

  std::vector<OpId> want;
  for (PeerId p = 100; p < 400; ++p) {
    peer_writes(p, 2);
    // Two writes take counters 0 and 1, so the latest atom is 1. All 300 peers are expected, even
    // though peer 399 wrote after seeing the others' edits: the list is not reduced to the last
    // tip.
    want.push_back(OpId{p, 1});
  }
  ASSERT_TRUE(doc.text_append(text_root, "a"));
  doc.commit();
  EXPECT_EQ(last_deps(), want);

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(doc.map_set(map_root, "own", Value(std::int64_t{i})));
    doc.commit();
    // The document's own previous commit is not listed as a dependency, so an uninterrupted run of
    // local commits names none.
    EXPECT_TRUE(last_deps().empty()) << i;
  }

  peer_writes(250, 3);  // its counters 2..4 follow the two it had
  ASSERT_TRUE(doc.text_append(text_root, "b"));
  doc.commit();
  EXPECT_EQ(last_deps(), (std::vector<OpId>{OpId{250, 4}}));
  ASSERT_TRUE(doc.text_append(text_root, "c"));
  doc.commit();
  EXPECT_TRUE(last_deps().empty());
  EXPECT_EQ(ok(doc.text(text_root)), "abc");
}

// The keeper sees the encoded update before any subscriber does, and its result decides the
// outcome: an error undoes the open edits and is handed to the caller, while success publishes
// those same bytes.
TEST(CrdtTransaction, AKeptCommitPublishesWhatItsKeeperTookAndARefusedOneNothing) {
  Document a(1);
  std::vector<Blob> updates;
  int events = 0;
  auto sub =
      a.subscribe_local_update([&](std::span<const std::uint8_t> b) { updates.emplace_back(b.begin(), b.end()); });
  auto watch = a.subscribe([&](const DocEvent&) { ++events; });
  ASSERT_TRUE(a.text_append(text_root, "one"));
  a.commit();
  // News from another peer: the next change depends on it.
  Document other(2);
  ASSERT_TRUE(other.map_set(map_root, "news", Value(1)));
  other.commit();
  ASSERT_TRUE(a.import(other.export_snapshot()));
  const Value before = a.deep_value();
  const auto version = a.version();
  // The local commit and the import have both raised events by now, so later checks compare
  // against this count rather than a fixed number.
  const int events_before = events;

  std::vector<Blob> kept;
  bool refuse = true;
  const Document::UpdateKeeper keep = [&](std::span<const std::uint8_t> u) -> Result<void> {
    // The bytes are recorded before the refusal is decided, so a refused commit still adds one
    // entry to kept. That shows the keeper was asked.
    kept.emplace_back(u.begin(), u.end());
    if (refuse) return fail("no room");
    return {};
  };
  ASSERT_TRUE(a.text_append(text_root, " refused"));
  ASSERT_TRUE(a.map_set(map_root, "refused", Value(true)));
  auto refused = a.commit_kept(keep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no room");
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(a.deep_value(), before);
  // An unchanged version means the refused counters are free again: " two" starts at 3, right
  // after "one", and leaves no gap for a receiver to wait on.
  EXPECT_EQ(a.version(), version);
  // The one update is the commit of "one". The import from the other peer is not announced as a
  // local update.
  EXPECT_EQ(updates.size(), 1u);
  EXPECT_EQ(events, events_before);

  refuse = false;
  ASSERT_TRUE(a.text_append(text_root, " two"));
  ASSERT_TRUE(a.commit_kept(keep));
  ASSERT_EQ(kept.size(), 2u);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates.back(), kept.back()) << "the subscribers get the bytes the keeper took";
  EXPECT_EQ(events, events_before + 1);
  auto decoded = ok(codec::decode_blob(updates.back()));
  ASSERT_EQ(decoded.changes.size(), 1u);
  EXPECT_EQ(decoded.changes.front().deps, (std::vector<OpId>{OpId{2, 0}})) << "the refusal forgot what it saw";
  // Nothing open: nothing to keep.
  ASSERT_TRUE(a.commit_kept(keep));
  EXPECT_EQ(kept.size(), 2u);

  // A peer given only what was published has the kept change, and none of
  // the refused one.
  Document b(3);
  // The second update depends on atom 0 of peer 2, which a's local updates do not carry. Without
  // this import b would hold that update as pending.
  ASSERT_TRUE(b.import(other.export_snapshot()));
  for (const auto& u : updates) ASSERT_TRUE(b.import(u));
  EXPECT_EQ(b.deep_value(), a.deep_value());
  EXPECT_EQ(ok(b.text(text_root)), "one two");
  EXPECT_FALSE(b.get(map_root, "refused"));
}

// The count is compared only for equal or greater, so the test does not fix how far one commit or
// import moves it. Callers may rely on an unchanged count meaning unchanged history.
TEST(CrdtTransaction, HistoryChangesCountWhatTheHistoryTookIn) {
  Document a(1), b(2);
  auto start = a.history_changes();
  ASSERT_TRUE(a.text_insert(text_root, 0, "x"));
  EXPECT_EQ(a.history_changes(), start);  // an open edit is not history yet
  a.rollback();
  a.commit();  // nothing open
  (void)a.deep_value();
  EXPECT_EQ(a.history_changes(), start);
  ASSERT_TRUE(a.text_insert(text_root, 0, "y"));
  a.commit();
  auto committed = a.history_changes();
  EXPECT_GT(committed, start);
  ASSERT_TRUE(b.map_set(map_root, "k", Value(std::int64_t{1})));
  b.commit();
  ASSERT_TRUE(a.import(b.export_snapshot()));
  EXPECT_GT(a.history_changes(), committed);
  auto imported = a.history_changes();
  ASSERT_TRUE(a.import(b.export_snapshot()));  // nothing new
  EXPECT_EQ(a.history_changes(), imported);
}

TEST(CrdtSubscription, EventsNameChangedContainersAndOrigin) {
  Document a(1), b(2);
  std::vector<DocEvent> events;
  auto sub = b.subscribe([&](const DocEvent& e) { events.push_back(e); });
  auto child = ok(a.map_set_container(map_root, "c", ContainerType::text));
  ASSERT_TRUE(a.text_insert(child, 0, "x"));
  a.commit();
  ASSERT_TRUE(b.import(a.export_snapshot(), "sync"));
  ASSERT_TRUE(b.text_insert(text_root, 0, "y"));
  b.commit("writer");
  b.commit("nothing to publish");
  // One event for the whole import and one for the "writer" commit. The commit with nothing open
  // raises none, whatever origin it is given.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].origin, "sync");
  EXPECT_FALSE(events[0].local);
  EXPECT_EQ(events[0].containers, (std::vector<ContainerId>{map_root, child}));
  EXPECT_EQ(events[1].origin, "writer");
  EXPECT_TRUE(events[1].local);
  EXPECT_EQ(events[1].containers, (std::vector<ContainerId>{text_root}));
  sub.reset();
  ASSERT_TRUE(b.text_insert(text_root, 0, "z"));
  b.commit();
  EXPECT_EQ(events.size(), 2u);
}

// The callback reads, edits and commits the document that is calling it, so delivery must not hold
// a lock these calls need. The nested commit is queued until the running callback returns.
TEST(CrdtSubscription, CallbacksMayCallBackIntoTheDocument) {
  Document a(1);
  std::vector<std::string> seen;
  std::vector<Blob> updates;
  auto up =
      a.subscribe_local_update([&](std::span<const std::uint8_t> b) { updates.emplace_back(b.begin(), b.end()); });
  auto sub = a.subscribe([&](const DocEvent& e) {
    std::string line = e.origin;
    line += ':';
    line += ok(a.text(text_root));
    seen.push_back(line);
    // A subscriber that writes back: its commit is delivered after this one.
    if (e.origin == "first") {
      ASSERT_TRUE(a.text_insert(text_root, ok(a.length(text_root)), "!"));
      a.commit("echo");
    }
  });
  ASSERT_TRUE(a.text_insert(text_root, 0, "hi"));
  a.commit("first");
  EXPECT_EQ(seen, (std::vector<std::string>{"first:hi", "echo:hi!"}));
  EXPECT_EQ(updates.size(), 2u);
  // A subscription may outlive its document.
  auto doc = std::make_unique<Document>(3);
  Subscription late = doc->subscribe([](const DocEvent&) {});
  doc.reset();
  late.reset();
}

// A change's notice delivered by the thread already delivering another:
// a waiter returns only once both reached the subscribers.
TEST(CrdtSubscription, AWaitForDeliveryOutlastsTheThreadThatDelivers) {
  Document doc(1);
  std::mutex mu;
  std::condition_variable cv;
  bool in_first = false, waited = false;
  int delivered = 0;
  auto sub = doc.subscribe([&](const DocEvent&) {
    std::unique_lock lock(mu);
    // Only the first notice blocks. The second finds delivered at 1 and passes straight through.
    if (delivered == 0) {
      in_first = true;
      cv.notify_all();
      // Long enough for a waiter that does not wait to be seen returning
      // first; a correct one is still waiting when this gives up.
      cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return waited; });
    }
    ++delivered;
  });
  std::thread first([&] {
    ASSERT_TRUE(doc.map_set(map_root, "first", Value(1)));
    doc.commit();
  });
  {
    // The second commit must come while the first thread is inside its callback, or the main
    // thread could deliver it itself. The scope then frees mu, which the callback needs again to
    // leave its wait.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return in_first; });
  }
  ASSERT_TRUE(doc.map_set(map_root, "second", Value(2)));
  doc.commit();  // the first thread delivers it
  int seen_by_waiter = -1;
  std::thread waiter([&] {
    doc.wait_delivered();
    std::lock_guard lock(mu);
    waited = true;
    // A wait that returned too early would read 0 here, because the first callback raises the
    // count only after its pause.
    seen_by_waiter = delivered;
    cv.notify_all();
  });
  waiter.join();
  first.join();
  EXPECT_EQ(seen_by_waiter, 2);
}

// All threads share one open transaction, so a commit may carry another thread's edits and leave
// that thread nothing to commit. The result is therefore exact for the contents but not for the
// number of updates.
TEST(CrdtDocument, ManyThreadsMayEditOneDocument) {
  Document doc(1);
  std::atomic<std::size_t> published{0};
  auto sub = doc.subscribe_local_update([&](std::span<const std::uint8_t>) { ++published; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&doc, t] {
      std::string key = "k";
      key += std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(doc.text_insert(text_root, 0, "x"));
        ASSERT_TRUE(doc.map_set(map_root, key, Value(i)));
        doc.commit();
        (void)doc.deep_value();
        if (i % 50 == 0) (void)doc.export_snapshot();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok(doc.length(text_root)), 800u);
  EXPECT_EQ(ok(doc.get(map_root, "k3")), Value(199));
  // One thread's 200 rounds cannot share an update, since each ends with a commit before the next
  // begins. That gives 200 as the lower bound; how far the threads' edits merge decides the rest.
  EXPECT_GE(published.load(), 200u);
  auto copy = ok(Document::from_blobs(2, doc.export_snapshot(), {}));
  EXPECT_EQ(copy->deep_value(), doc.deep_value());
}

// Imports raise no local update, so the two callbacks do not pass the same change back and forth.
// An import may also commit the other thread's half-finished round, which splits it over two
// updates but loses nothing.
TEST(CrdtDocument, PeersFeedingEachOtherFromCallbacksOnTwoThreadsConverge) {
  // Each document's local updates are imported into the other straight from
  // the callback, while both threads keep editing: no deadlock, nothing
  // lost, and in the end both hold the same value.
  Document a(1), b(2);
  auto to_b = a.subscribe_local_update([&](std::span<const std::uint8_t> u) { ASSERT_TRUE(b.import(u, "a")); });
  auto to_a = b.subscribe_local_update([&](std::span<const std::uint8_t> u) { ASSERT_TRUE(a.import(u, "b")); });
  auto writer = [](Document& doc, const char* word) {
    for (int i = 0; i < 300; ++i) {
      auto len = doc.length(text_root);
      ASSERT_TRUE(len);
      // The other thread's text may arrive between reading the length and inserting. The text only
      // grows in this test, so half the earlier length stays a valid position.
      ASSERT_TRUE(doc.text_insert(text_root, *len / 2, word));
      ASSERT_TRUE(doc.map_set(map_root, word, Value(i)));
      doc.commit();
    }
  };
  std::thread ta(writer, std::ref(a), "a");
  std::thread tb(writer, std::ref(b), "b");
  ta.join();
  tb.join();
  EXPECT_TRUE(a.pending().empty());
  EXPECT_TRUE(b.pending().empty());
  EXPECT_EQ(a.version(), b.version());
  EXPECT_EQ(a.deep_value(), b.deep_value());
  // Two writers with 300 single-character inserts each make 600.
  EXPECT_EQ(ok(a.length(text_root)), 600u);
}

}  // namespace
}  // namespace tessarin::crdt
