// The pending-command read keeps what it learnt between versions: it must
// give what a full read gives after every kind of change, and a long chat's
// settled commands must not be read again.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chat_test_util.hpp"

namespace tessarin::doc {
namespace {

using namespace testing;

const crdt::ContainerId commands_root = crdt::Document::root("commands", crdt::ContainerType::list);

SessionCommandEntry interrupt(std::string id) {
  return SessionCommandEntry{std::move(id), command::Interrupt{}, "dev", 10, std::nullopt, std::nullopt,
                             CommandStatus::Pending, std::nullopt, std::nullopt};
}

std::vector<std::string> ids_of(const std::vector<SessionCommandEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// The pending entries as the full read gives them: the oracle.
std::vector<std::string> pending_by_full_read(const ChatDoc& doc) {
  std::vector<std::string> out;
  auto all = doc.read_commands();
  EXPECT_TRUE(all);
  if (all)
    for (const auto& c : *all)
      if (c.status == CommandStatus::Pending) out.push_back(c.id);
  return out;
}

// A hosting document and a second device's; the second's commits are kept
// as updates, to be imported in any order.
struct World {
  std::shared_ptr<ChatDoc> host = new_chat();
  std::shared_ptr<ChatDoc> peer;
  std::vector<std::vector<std::uint8_t>> updates;
  crdt::Subscription sub;

  World() {
    auto loaded = ChatDoc::load(host->export_snapshot().value());
    peer = *loaded;
    peer->document().set_peer_id(host->document().peer_id() + 1);
    sub = peer->document().subscribe_local_update(
        [this](std::span<const std::uint8_t> u) { updates.emplace_back(u.begin(), u.end()); });
  }
  void import_update(std::size_t i) { import_into(*host, updates.at(i)); }
  void import_all_from_peer() { import_into(*host, peer->document().export_since(host->document().version())); }
  void reload() { host = *ChatDoc::load(host->export_snapshot().value()); }
};

struct Step {
  const char* what;
  std::function<void(World&)> run;
};

Step local_add(std::string id) {
  return {"local add", [id](World& w) { ASSERT_TRUE(w.host->append_command(interrupt(id))); }};
}
Step local_settle(std::string id, CommandStatus status = CommandStatus::Applied) {
  return {"local settle", [id, status](World& w) { ASSERT_TRUE(w.host->set_command_outcome(id, status, std::nullopt)); }};
}
Step peer_add(std::string id) {
  return {"peer add", [id](World& w) { ASSERT_TRUE(w.peer->append_command(interrupt(id))); }};
}
Step peer_settle(std::string id, CommandStatus status = CommandStatus::Applied) {
  return {"peer settle", [id, status](World& w) { ASSERT_TRUE(w.peer->set_command_outcome(id, status, std::nullopt)); }};
}
Step import_all() {
  return {"import all", [](World& w) { w.import_all_from_peer(); }};
}
Step import_update(std::size_t i) {
  return {"import one update", [i](World& w) { w.import_update(i); }};
}
Step peer_catches_up() {
  return {"peer catches up", [](World& w) {
            import_into(*w.peer, w.host->document().export_since(w.peer->document().version()));
          }};
}
Step reload() {
  return {"reload", [](World& w) { w.reload(); }};
}
Step local_remove(std::vector<std::string> ids) {
  return {"local remove", [ids](World& w) { ASSERT_TRUE(w.host->remove_commands(ids)); }};
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> pending_at_end;
};

// After every step the host's pending read (which keeps what earlier reads
// learnt) equals the full read's pending entries, and a fresh handle loaded
// from the host's snapshot reads the same.
TEST(ChatDocPendingScan, PendingReadFollowsEveryKindOfChange) {
  const std::vector<Case> cases = {
      {"local add and settle", {local_add("a"), local_add("b"), local_settle("a"), local_add("c"), local_settle("c")},
       {"b"}},
      {"settled back to pending locally", {local_add("a"), local_settle("a"), local_settle("a", CommandStatus::Pending)},
       {"a"}},
      {"imported add", {local_add("a"), local_settle("a"), peer_add("p"), import_all()}, {"p"}},
      {"imported settle of a local command",
       {local_add("a"), local_add("b"), peer_catches_up(), peer_settle("a", CommandStatus::Rejected), import_all()},
       {"b"}},
      {"imported settle back to pending",
       {local_add("a"), local_settle("a"), peer_catches_up(), peer_settle("a", CommandStatus::Pending), import_all()},
       {"a"}},
      {"imported add then settle in one import", {peer_add("p"), peer_settle("p"), import_all()}, {}},
      {"out-of-order import",
       {peer_add("p"), peer_add("q"), peer_settle("p"), import_update(2), import_update(1), import_update(0)},
       {"q"}},
      {"concurrent adds merge before settled ones",
       {local_add("a"), peer_catches_up(), local_add("b"), local_settle("b"), peer_add("p"), peer_add("q"),
        peer_settle("q"), local_add("c"), local_settle("a"), import_all()},
       {"p", "c"}},
      {"reload keeps what is pending",
       {local_add("a"), local_add("b"), local_settle("a"), reload(), local_settle("b"), local_add("c")}, {"c"}},
      {"the first of two commands with one id is settled", {local_add("a"), local_add("a"), local_settle("a")},
       {"a"}},
      {"a settle after an imported add before it",
       {local_add("a"), peer_catches_up(), local_add("b"), peer_add("p"), import_all(), local_settle("p"),
        local_settle("b")},
       {"a"}},
      {"removed commands leave",
       {local_add("a"), local_add("b"), local_add("c"), local_settle("b"), local_remove({"a"}), local_add("d")},
       {"c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.what);
      step.run(w);
      if (HasFatalFailure()) return;
      auto pending = w.host->read_pending_commands();
      ASSERT_TRUE(pending);
      EXPECT_EQ(ids_of(*pending), pending_by_full_read(*w.host));
      EXPECT_EQ(*pending, *w.host->read_pending_commands());
    }
    auto pending = w.host->read_pending_commands();
    ASSERT_TRUE(pending);
    EXPECT_EQ(ids_of(*pending), c.pending_at_end);
    auto fresh = ChatDoc::load(w.host->export_snapshot().value());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*(*fresh)->read_pending_commands(), *pending);
  }
}

// In a chat with a thousand settled commands, a new version costs the
// pending read only what changed, local or imported; a reloaded handle
// reads everything once, then only what changes.
TEST(ChatDocPendingScan, SettledCommandsAreNotReadAgain) {
  World w;
  constexpr int settled = 1000;
  for (int i = 0; i < settled; ++i) {
    auto id = "s" + std::to_string(i);
    ASSERT_TRUE(w.host->append_command(interrupt(id)));
    ASSERT_TRUE(w.host->set_command_outcome(id, CommandStatus::Applied, std::nullopt));
  }
  ASSERT_TRUE(w.host->read_pending_commands()->empty());
  peer_catches_up().run(w);

  // Reads a new version took: an added element, its status, its content.
  auto reads_for = [&](const std::function<void()>& change) {
    std::size_t before = w.host->command_entry_reads();
    change();
    auto pending = w.host->read_pending_commands();
    EXPECT_TRUE(pending);
    return w.host->command_entry_reads() - before;
  };
  EXPECT_LE(reads_for([&] { ASSERT_TRUE(w.host->append_command(interrupt("new"))); }), 3u);
  // Its id, then its changed status.
  EXPECT_LE(reads_for([&] { ASSERT_TRUE(w.host->set_command_outcome("new", CommandStatus::Applied, std::nullopt)); }),
            2u);
  EXPECT_LE(reads_for([&] {
              ASSERT_TRUE(w.peer->append_command(interrupt("remote")));
              w.import_all_from_peer();
            }),
            3u);
  EXPECT_LE(reads_for([&] {
              ASSERT_TRUE(w.peer->set_command_outcome("remote", CommandStatus::Applied, std::nullopt));
              w.import_all_from_peer();
            }),
            1u);
  EXPECT_TRUE(w.host->read_pending_commands()->empty());

  // Read from another thread while an edit is open: the open change shows,
  // and the settled commands are not read again.
  {
    auto guard = w.host->lock();
    auto map = map_element(*w.host, commands_root, settled / 2);
    ASSERT_TRUE(map);
    ASSERT_TRUE(w.host->document().map_set(*map, "status", crdt::Value("pending")));
    std::size_t open_reads = 0;
    std::vector<std::string> during;
    bool any_during = false;
    std::thread reader([&] {
      const std::size_t before = w.host->command_entry_reads();
      during = ids_of(w.host->read_pending_commands().value());
      any_during = w.host->has_pending_commands();
      open_reads = w.host->command_entry_reads() - before;
    });
    reader.join();
    EXPECT_EQ(during, std::vector<std::string>{"s" + std::to_string(settled / 2)});
    EXPECT_TRUE(any_during);
    // The changed status and the entry, for each of the two reads.
    EXPECT_LE(open_reads, 4u);
    w.host->document().rollback();
  }
  EXPECT_TRUE(w.host->read_pending_commands()->empty());

  w.reload();
  EXPECT_GE(reads_for([] {}), std::size_t{settled});
  EXPECT_LE(reads_for([&] { ASSERT_TRUE(w.host->append_command(interrupt("after reload"))); }), 3u);
  EXPECT_EQ(ids_of(*w.host->read_pending_commands()), std::vector<std::string>{"after reload"});
  // Settling by id reads every id once after a reload, then only new ones.
  auto settle = [&](const char* id) { ASSERT_TRUE(w.host->set_command_outcome(id, CommandStatus::Applied, std::nullopt)); };
  EXPECT_GE(reads_for([&] { settle("after reload"); }), std::size_t{settled});
  EXPECT_LE(reads_for([&] {
              ASSERT_TRUE(w.host->append_command(interrupt("later")));
              settle("later");
            }),
            4u);
  EXPECT_TRUE(w.host->read_pending_commands()->empty());
}

// The pending entries of the full read, whole: a kept read must also see a
// pending command's content change.
std::vector<SessionCommandEntry> pending_entries(const ChatDoc& doc) {
  std::vector<SessionCommandEntry> out;
  auto all = doc.read_commands().value();
  for (auto& c : all)
    if (c.status == CommandStatus::Pending) out.push_back(std::move(c));
  return out;
}

// Any mix of new commands, settled ones, ones made pending again, content
// changes, peer writes merged in, deletions, edits read while open and then
// rolled back, and reloads.
TEST(ChatDocPendingScan, RandomChangesReadAsTheFullRead) {
  std::mt19937 rng(1231);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto [host, peer] = host_and_peer();
    int next = 0;
    auto length_of = [](ChatDoc& doc) { return doc.document().length(commands_root).value_or(0); };
    // Writes `key` of a random command map of `doc` directly.
    auto rewrite = [&](ChatDoc& doc, const char* key, crdt::Value value) {
      const std::size_t n = length_of(doc);
      if (n == 0) return;
      auto map = map_element(doc, commands_root, rng() % n);
      if (!map) return;
      auto guard = doc.lock();
      ASSERT_TRUE(doc.document().map_set(*map, key, std::move(value)));
      doc.document().commit();
    };
    for (int step = 0; step < 80; ++step) {
      const int kind = static_cast<int>(rng() % 12);
      SCOPED_TRACE(kind);
      switch (kind) {
        case 0:
        case 1: ASSERT_TRUE(host->append_command(interrupt("h" + std::to_string(next++)))); break;
        case 2: ASSERT_TRUE(peer->append_command(interrupt("p" + std::to_string(next++)))); break;
        case 3: {  // settled by id on the host: the first command of that id
          const auto all = host->read_commands().value();
          if (all.empty()) break;
          const auto chosen = all[rng() % all.size()].id;
          const auto status = rng() % 2 ? CommandStatus::Applied : CommandStatus::Rejected;
          ASSERT_TRUE(host->set_command_outcome(chosen, status, std::nullopt));
          const auto after = host->read_commands().value();
          auto first = std::find_if(after.begin(), after.end(), [&](const auto& c) { return c.id == chosen; });
          ASSERT_NE(first, after.end());
          EXPECT_EQ(first->status, status) << chosen;
          break;
        }
        case 11:  // a command's id rewritten, on either side, at times to one another command has
          rewrite(rng() % 2 ? *host : *peer, "id", crdt::Value("r" + std::to_string(rng() % 2 ? next++ : 0)));
          break;
        case 4: rewrite(*host, "status", crdt::Value("pending")); break;  // pending again
        case 5: rewrite(*peer, "status", crdt::Value(rng() % 2 ? "pending" : "applied")); break;
        case 6: rewrite(*host, "issuedAt", crdt::Value(static_cast<std::int64_t>(next++))); break;  // content only
        case 7: {  // a deletion on the host
          const std::size_t n = length_of(*host);
          if (n == 0) break;
          auto guard = host->lock();
          ASSERT_TRUE(host->document().list_delete(commands_root, rng() % n, 1));
          host->document().commit();
          break;
        }
        case 8:
          import_into(*host, peer->document().export_since(host->document().version()));
          import_into(*peer, host->document().export_since(peer->document().version()));
          break;
        case 9: {  // an edit read from another thread while open, then rolled back
          auto guard = host->lock();
          auto& d = host->document();
          const std::size_t n = length_of(*host);
          switch (rng() % 3) {
            case 0:  // a status, of any command
              if (n == 0) break;
              if (auto map = map_element(*host, commands_root, rng() % n))
                ASSERT_TRUE(d.map_set(*map, "status", crdt::Value(rng() % 2 ? "pending" : "applied")));
              break;
            case 1:  // a command half written (no payload yet, so not pending)
              if (auto map = d.list_insert_container(commands_root, n, crdt::ContainerType::map)) {
                ASSERT_TRUE(d.map_set(*map, "id", crdt::Value("open")));
                ASSERT_TRUE(d.map_set(*map, "status", crdt::Value("applied")));
              }
              break;
            case 2:  // a deletion
              if (n > 0) ASSERT_TRUE(d.list_delete(commands_root, rng() % n, 1));
              break;
          }
          std::vector<SessionCommandEntry> during;
          bool any_during = false;
          std::thread reader([&] {
            during = host->read_pending_commands().value();
            any_during = host->has_pending_commands();
          });
          reader.join();
          EXPECT_EQ(during, pending_entries(*host));
          EXPECT_EQ(any_during, !during.empty());
          d.rollback();
          break;
        }
        case 10:
          host = *ChatDoc::load(host->export_snapshot().value());
          break;
      }
      ASSERT_EQ(host->has_pending_commands(), !pending_entries(*host).empty()) << "step " << step;
      ASSERT_EQ(host->read_pending_commands().value(), pending_entries(*host)) << "step " << step;
      ASSERT_EQ(peer->read_pending_commands().value(), pending_entries(*peer)) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace tessarin::doc
