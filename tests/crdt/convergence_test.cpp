// Property tests: peers edit the same document at random and exchange their
// commits in random order, with duplicates, delays and snapshots; once every
// peer has seen everything they must hold identical deep values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "crdt/document.hpp"

namespace tessarin::crdt {
namespace {

using Blob = std::vector<std::uint8_t>;

const ContainerId map_root = ContainerId::root_of("m", ContainerType::map);
const ContainerId list_root = ContainerId::root_of("l", ContainerType::list);
const ContainerId text_root = ContainerId::root_of("t", ContainerType::text);
const ContainerId queue = ContainerId::root_of("q", ContainerType::movable_list);

struct Peer {
  std::unique_ptr<Document> doc;
  Subscription sub;
  std::deque<Blob> inbox;
};

class Swarm {
public:
  Swarm(std::uint32_t seed, int peers) : rng_(seed) {
    for (int i = 0; i < peers; ++i) {
      // Mix small ids with ids that use all 64 bits.
      PeerId id = i % 2 ? 0xF000'0000'0000'0000ULL + static_cast<PeerId>(i) : static_cast<PeerId>(i + 1);
      add_peer(std::make_unique<Document>(id));
    }
  }

  void add_peer(std::unique_ptr<Document> doc) {
    auto p = std::make_unique<Peer>();
    p->doc = std::move(doc);
    std::size_t self = peers_.size();
    p->sub = p->doc->subscribe_local_update([this, self](std::span<const std::uint8_t> bytes) {
      compact_updates_ += bytes.size() > 1 && bytes[1] == 0x23;  // a text append in its compact form
      for (std::size_t i = 0; i < peers_.size(); ++i)
        if (i != self) peers_[i]->inbox.emplace_back(bytes.begin(), bytes.end());
      for (auto& l : listeners_) l->inbox.emplace_back(bytes.begin(), bytes.end());
    });
    peers_.push_back(std::move(p));
  }

  // A document that only takes every peer's commits, in random order at the
  // end, and is read once after that: its state is built from its history
  // alone, never step by step.
  void add_listener() {
    auto p = std::make_unique<Peer>();
    p->doc = std::make_unique<Document>(0xABCD);
    listeners_.push_back(std::move(p));
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  std::string random_text() {
    static const char* pieces[] = {"a", "b", "xyz", "é", "日本", "🙂", " ", "hello"};
    std::string s;
    for (std::size_t n = 1 + pick(3); n > 0; --n) s += pieces[pick(std::size(pieces))];
    return s;
  }
  Value random_value() {
    switch (pick(6)) {
      case 0:
        return Value();
      case 1:
        return Value(static_cast<std::int64_t>(pick(1000)) - 500);
      case 2:
        return Value(random_text());
      case 3:
        return Value(chance(50));
      case 4:
        return Value(ValueList{Value(1), Value("x"), Value(ValueMap{{"k", Value(2.5)}})});
      default:
        return Value(Bytes{1, 2, static_cast<std::uint8_t>(pick(256))});
    }
  }

  void edit(Document& doc) {
    static const char* keys[] = {"a", "b", "c", "d"};
    switch (pick(13)) {
      case 0:
        ASSERT_TRUE(doc.map_set(map_root, keys[pick(4)], random_value()));
        break;
      case 1:
        ASSERT_TRUE(doc.map_delete(map_root, keys[pick(4)]));
        break;
      case 2: {
        auto child = doc.map_set_container(map_root, keys[pick(4)], ContainerType::text);
        ASSERT_TRUE(child);
        ASSERT_TRUE(doc.text_insert(*child, 0, random_text()));
        break;
      }
      case 3: {
        // Edit a child text if the key currently holds one.
        auto v = doc.get(map_root, keys[pick(4)]);
        if (v && v->is<ContainerId>() && v->get_if<ContainerId>()->type == ContainerType::text) {
          auto len = doc.length(*v->get_if<ContainerId>());
          ASSERT_TRUE(len);
          ASSERT_TRUE(doc.text_insert(*v->get_if<ContainerId>(), pick(*len + 1), random_text()));
        }
        break;
      }
      case 4: {
        auto len = *doc.length(list_root);
        ASSERT_TRUE(doc.list_insert(list_root, pick(len + 1), random_value()));
        break;
      }
      case 5: {
        auto len = *doc.length(list_root);
        if (len) {
          auto pos = pick(len);
          ASSERT_TRUE(doc.list_delete(list_root, pos, 1 + pick(std::min<std::size_t>(3, len - pos))));
        }
        break;
      }
      case 6:
      case 7: {
        auto len = *doc.length(text_root);
        ASSERT_TRUE(doc.text_insert(text_root, pick(len + 1), random_text()));
        break;
      }
      case 8: {
        auto len = *doc.length(text_root);
        if (len) {
          auto pos = pick(len);
          ASSERT_TRUE(doc.text_delete(text_root, pos, 1 + pick(std::min<std::size_t>(4, len - pos))));
        }
        break;
      }
      case 9: {
        auto len = *doc.length(queue);
        ASSERT_TRUE(doc.list_insert(queue, pick(len + 1), Value(static_cast<std::int64_t>(pick(100)))));
        break;
      }
      case 10: {
        auto len = *doc.length(queue);
        if (len > 1) {
          ASSERT_TRUE(doc.list_move(queue, pick(len), pick(len)));
        }
        break;
      }
      case 11: {
        auto len = *doc.length(queue);
        if (len) {
          ASSERT_TRUE(doc.list_set(queue, pick(len), random_value()));
        }
        break;
      }
      default: {
        auto len = *doc.length(queue);
        if (len) {
          ASSERT_TRUE(doc.list_delete(queue, pick(len), 1));
        }
        break;
      }
    }
  }

  // Delivers some of a peer's inbox in random order, keeping some for later
  // and sometimes delivering one twice.
  void deliver_some(Peer& p) {
    std::shuffle(p.inbox.begin(), p.inbox.end(), rng_);
    std::size_t n = pick(p.inbox.size() + 1);
    for (std::size_t i = 0; i < n && !p.inbox.empty(); ++i) {
      Blob b = std::move(p.inbox.front());
      p.inbox.pop_front();
      ASSERT_TRUE(p.doc->import(b, "net"));
      if (chance(10)) p.inbox.push_back(std::move(b));
    }
  }

  void step() {
    Peer& p = *peers_[pick(peers_.size())];
    switch (pick(20)) {
      case 0: {
        // A snapshot from another peer.
        Peer& from = *peers_[pick(peers_.size())];
        ASSERT_TRUE(p.doc->import(from.doc->export_snapshot(), "snapshot"));
        break;
      }
      case 1: {
        // What this peer lacks, exported by another since its version.
        Peer& from = *peers_[pick(peers_.size())];
        ASSERT_TRUE(p.doc->import(from.doc->export_since(p.doc->version()), "since"));
        break;
      }
      case 2: {
        // Edits that are rolled back never reach anyone.
        for (std::size_t n = 1 + pick(3); n > 0; --n) ASSERT_NO_FATAL_FAILURE(edit(*p.doc));
        p.doc->rollback();
        break;
      }
      case 3:
      case 4:
      case 5:
        ASSERT_NO_FATAL_FAILURE(deliver_some(p));
        break;
      case 6: {
        // A streamed reply: appends to the end, one commit each.
        for (std::size_t n = 1 + pick(4); n > 0; --n) {
          ASSERT_TRUE(p.doc->text_insert(text_root, *p.doc->length(text_root), random_text()));
          p.doc->commit("stream");
        }
        break;
      }
      default:
        for (std::size_t n = 1 + pick(4); n > 0; --n) ASSERT_NO_FATAL_FAILURE(edit(*p.doc));
        p.doc->commit("local");
        break;
    }
  }

  // Delivers everything, then lets each pair exchange what the other lacks
  // (a peer that joined late never saw the commits made before it).
  void settle() {
    for (auto& p : peers_) p->doc->commit();
    for (auto& p : peers_) {
      std::shuffle(p->inbox.begin(), p->inbox.end(), rng_);
      while (!p->inbox.empty()) {
        ASSERT_TRUE(p->doc->import(p->inbox.front(), "net"));
        p->inbox.pop_front();
      }
    }
    for (int round = 0; round < 2; ++round)
      for (auto& to : peers_)
        for (auto& from : peers_)
          if (to != from) {
            ASSERT_TRUE(to->doc->import(from->doc->export_since(to->doc->version()), "sync"));
          }
    for (auto& l : listeners_) {
      std::shuffle(l->inbox.begin(), l->inbox.end(), rng_);
      for (const Blob& b : l->inbox) ASSERT_TRUE(l->doc->import(b, "net"));
      l->inbox.clear();
    }
  }

  std::vector<std::unique_ptr<Peer>>& peers() { return peers_; }
  std::vector<std::unique_ptr<Peer>>& listeners() { return listeners_; }
  std::size_t compact_updates() const { return compact_updates_; }

private:
  std::mt19937 rng_;
  std::size_t compact_updates_ = 0;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::vector<std::unique_ptr<Peer>> listeners_;
};

void expect_converged(Swarm& swarm, std::uint32_t seed) {
  auto& peers = swarm.peers();
  Value first = peers[0]->doc->deep_value();
  // Equal histories export equal bytes, whatever order they arrived in.
  const Blob snapshot = peers[0]->doc->export_snapshot();
  for (std::size_t i = 1; i < peers.size(); ++i)
    EXPECT_TRUE(peers[i]->doc->export_snapshot() == snapshot) << "seed " << seed << " peer " << i;
  for (auto& l : swarm.listeners())
    EXPECT_TRUE(l->doc->export_snapshot() == snapshot) << "seed " << seed << " listener";
  for (std::size_t i = 0; i < peers.size(); ++i) {
    EXPECT_TRUE(peers[i]->doc->pending().empty()) << "seed " << seed << " peer " << i;
    EXPECT_EQ(peers[i]->doc->version(), peers[0]->doc->version()) << "seed " << seed << " peer " << i;
    Value v = peers[i]->doc->deep_value();
    EXPECT_EQ(v, first) << "seed " << seed << " peer " << i << "\n" << v.debug_string() << "\n" << first.debug_string();
  }
  for (auto& l : swarm.listeners()) {
    EXPECT_TRUE(l->doc->pending().empty()) << "seed " << seed << " listener";
    EXPECT_EQ(l->doc->deep_value(), first) << "seed " << seed << " listener";
  }
  // A fresh document built from the snapshot holds the same value.
  auto rebuilt = Document::from_blobs(99, peers[0]->doc->export_snapshot(), {});
  ASSERT_TRUE(rebuilt) << rebuilt.error().chain_text();
  EXPECT_EQ((*rebuilt)->deep_value(), first) << "seed " << seed;
}

// TESSARIN_CRDT_SEEDS runs more seeds for a deeper search.
std::uint32_t seed_count(std::uint32_t fallback) {
  const auto seeds = env::Environment::from_process().raw("TESSARIN_CRDT_SEEDS");
  return seeds ? static_cast<std::uint32_t>(std::strtoul(seeds->c_str(), nullptr, 10)) : fallback;
}

TEST(CrdtConvergence, RandomEditsOnThreeToFivePeersConverge) {
  std::size_t compact = 0;
  for (std::uint32_t seed = 1; seed <= seed_count(40); ++seed) {
    Swarm swarm(seed, 3 + static_cast<int>(seed % 3));
    swarm.add_listener();
    for (int i = 0; i < 150; ++i) ASSERT_NO_FATAL_FAILURE(swarm.step()) << "seed " << seed;
    ASSERT_NO_FATAL_FAILURE(swarm.settle());
    expect_converged(swarm, seed);
    compact += swarm.compact_updates();
    if (HasFailure()) return;
  }
  // Streamed appends travelled in the compact form.
  EXPECT_GT(compact, 0u);
}

TEST(CrdtConvergence, LongHistoriesWithThousandsOfRunsConverge) {
  // Long enough that containers outgrow one chunk of runs on every peer.
  for (std::uint32_t seed = 500; seed < 500 + std::max<std::uint32_t>(2, seed_count(40) / 20); ++seed) {
    Swarm swarm(seed, 3);
    for (int i = 0; i < 1500; ++i) ASSERT_NO_FATAL_FAILURE(swarm.step()) << "seed " << seed;
    ASSERT_NO_FATAL_FAILURE(swarm.settle());
    expect_converged(swarm, seed);
    if (HasFailure()) return;
  }
}

TEST(CrdtConvergence, PeerJoiningFromSnapshotAndUpdatesConverges) {
  for (std::uint32_t seed = 100; seed < 100 + seed_count(40) / 4; ++seed) {
    Swarm swarm(seed, 3);
    for (int i = 0; i < 80; ++i) ASSERT_NO_FATAL_FAILURE(swarm.step());
    // The newcomer starts from one peer's snapshot plus that peer's later
    // commits, then takes part like any other.
    auto& source = *swarm.peers()[0]->doc;
    Blob snapshot = source.export_snapshot();
    VersionVector at = source.version();
    for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(swarm.edit(source));
    source.commit();
    Blob later = source.export_since(at);
    std::vector<std::span<const std::uint8_t>> updates{later};
    auto joined = Document::from_blobs(77, snapshot, updates);
    ASSERT_TRUE(joined) << joined.error().chain_text();
    EXPECT_EQ((*joined)->deep_value(), source.deep_value());
    swarm.add_peer(std::move(*joined));
    for (int i = 0; i < 80; ++i) ASSERT_NO_FATAL_FAILURE(swarm.step());
    ASSERT_NO_FATAL_FAILURE(swarm.settle());
    expect_converged(swarm, seed);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tessarin::crdt
