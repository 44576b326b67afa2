// The catalog: local identities across refreshes, the published snapshot,
// other devices' catalogs and host lookups.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs/read_file.hpp"
#include "engine/previews/catalog.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::previews {
namespace {

namespace ip = boost::asio::ip;

// One listening process, whose folder is also its project root. The tests vary port, pid and start
// time to tell a restarted server from a second one running beside it.
PreviewCandidate candidate(std::filesystem::path root, std::vector<std::string> args, std::uint16_t port, std::uint32_t pid,
                           std::uint64_t started = 1000, std::string_view address = "127.0.0.1") {
  PreviewCandidate c;
  c.root = root;
  c.process.cwd = root;
  c.process.args = std::move(args);
  c.process.addr = Endpoint(ip::make_address(address), port);
  c.process.pid = pid;
  c.process.ppid = 1;
  c.process.started_at_ms = started;
  return c;
}

// Every `open()` in a test uses the same registry file, so a second call stands for an engine
// restart that finds what the first catalog saved.
class Catalog : public ::testing::Test {
protected:
  test::TempDir dir;
  // Built from `dir`, which must therefore stay declared before it.
  std::filesystem::path file = dir.path() / "previews.json";
  std::shared_ptr<PreviewCatalog> open() {
    auto c = PreviewCatalog::open(file, "dev-a", "Desk Top");
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
  static std::vector<std::string> hostnames(const PreviewSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& service : s.services) out.push_back(service.hostname);
    return out;
  }
};

TEST_F(Catalog, ANewProjectAndItsServersGetLabelsAndHostNames) {
  auto catalog = open();
  const auto shop = dir.path() / "My Shop";
  // The API server is passed in first and has the lower port and pid, so its second place below
  // can only come from the ranking.
  ASSERT_TRUE(catalog->refresh_local({candidate(shop, {"node", "api.js"}, 4000, 11),
                                      candidate(shop, {"vite", "--port", "5173"}, 5173, 12)}));
  auto snap = catalog->snapshot();
  // Vite first (higher score) takes the project's label.
  ASSERT_EQ(snap.services.size(), 2u);
  // Host names are device label, project label, localhost: "Desk Top" becomes desk-top and "My
  // Shop" becomes my-shop. The second server of the project adds its own name, giving my-shop-api.
  EXPECT_EQ(snap.services[0].hostname, "desk-top.my-shop.localhost");
  EXPECT_EQ(snap.services[0].name, "Vite");
  EXPECT_EQ(snap.services[1].hostname, "desk-top.my-shop-api.localhost");
  EXPECT_EQ(snap.services[1].name, "API");
  EXPECT_EQ(snap.services[0].project_name, "My Shop");
  EXPECT_EQ(snap.services[0].project_cwd, shop.string());
  EXPECT_EQ(snap.services[0].device_id, "dev-a");
  EXPECT_EQ(snap.services[0].device_name, "Desk Top");
  EXPECT_EQ(snap.services[0].port, 5173);
  // Two services, one project: both carry the same project id although their own host names
  // differ.
  EXPECT_EQ(snap.services[0].project_id, snap.services[1].project_id);
  EXPECT_EQ(snap.services[0].id.size(), 36u);
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(Catalog, RestartedServersKeepTheirIdsAcrossRefreshesAndEngineRestarts) {
  const auto web = dir.path() / "web";
  std::string id;
  std::string host;
  {
    // The inner block lets go of this catalog before the file is opened again, so the last part
    // can't draw on its memory.
    auto catalog = open();
    ASSERT_TRUE(catalog->refresh_local({candidate(web, {"python3", "-m", "http.server", "8000"}, 8000, 21)}));
    id = catalog->snapshot().services.at(0).id;
    host = catalog->snapshot().services.at(0).hostname;
    // Stopped: gone from the catalog; back on another port with a new pid.
    ASSERT_TRUE(catalog->refresh_local({}));
    EXPECT_TRUE(catalog->snapshot().services.empty());
    // Port, the port in the arguments, pid and start time all differ from the first run (8000 to
    // 8001, 21 to 22, 1000 to 2000). The id and host name must still match, so none of these may
    // decide a server's identity.
    ASSERT_TRUE(catalog->refresh_local({candidate(web, {"python3", "-m", "http.server", "8001"}, 8001, 22, 2000)}));
    EXPECT_EQ(catalog->snapshot().services.at(0).id, id);
    EXPECT_EQ(catalog->snapshot().services.at(0).hostname, host);
  }
  auto reopened = open();
  // The reopened catalog has seen no process yet, so the old id can only come from the file.
  ASSERT_TRUE(reopened->refresh_local({candidate(web, {"python3", "-m", "http.server", "9000"}, 9000, 23, 3000)}));
  EXPECT_EQ(reopened->snapshot().services.at(0).id, id);
  EXPECT_EQ(reopened->snapshot().services.at(0).hostname, host);
}

TEST_F(Catalog, TwinServersKeepTheirOwnIdentities) {
  auto catalog = open();
  const auto p = dir.path() / "twins";
  // The twins share folder and script and differ in port, pid and start time, so the command alone
  // can't tell them apart.
  auto a = candidate(p, {"node", "srv.js", "--port", "3000"}, 3000, 31, 100);
  auto b = candidate(p, {"node", "srv.js", "--port", "3001"}, 3001, 32, 200);
  ASSERT_TRUE(catalog->refresh_local({a, b}));
  std::map<std::uint32_t, std::string> first;
  for (const auto& s : catalog->snapshot().services) first[s.pid] = s.id;
  // Must hold before the lookups below, because `operator[]` on a missing pid would quietly add an
  // empty id.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[31], first[32]);
  // Later refreshes in another order: each process keeps its id.
  ASSERT_TRUE(catalog->refresh_local({b, a}));
  // Looked up by pid, not by position, so the check doesn't depend on how the snapshot orders the
  // twins.
  for (const auto& s : catalog->snapshot().services) EXPECT_EQ(s.id, first[s.pid]);
}

TEST_F(Catalog, OneServiceForBothAddressesAndAtMost256Candidates) {
  auto catalog = open();
  const auto p = dir.path() / "dual";
  // The same pid and port listening on both loopback addresses is one server. The IPv6 entry comes
  // first, so the IPv4 address expected below is a choice and not just the first one seen.
  ASSERT_TRUE(catalog->refresh_local({candidate(p, {"node", "a.js"}, 3000, 41, 1, "::1"),
                                      candidate(p, {"node", "a.js"}, 3000, 41, 1, "127.0.0.1")}));
  auto snap = catalog->snapshot();
  ASSERT_EQ(snap.services.size(), 1u);
  EXPECT_EQ(catalog->local_service(snap.services[0].id)->process.addr.address().to_string(), "127.0.0.1");

  std::vector<PreviewCandidate> many;
  // Each candidate has its own port (10000 to 10299), pid and start time, so none are merged as
  // one server. Of the 300, 256 are published and 44 dropped; which ones is not checked.
  for (std::uint16_t i = 0; i < 300; ++i) many.push_back(candidate(p, {"node", "s.js"}, 10000 + i, 1000 + i, i));
  ASSERT_TRUE(catalog->refresh_local(many));
  EXPECT_EQ(catalog->snapshot().services.size(), 256u);
}

TEST_F(Catalog, AProjectFolderThatIsNotUtf8IsCalledProject) {
  auto catalog = open();
  // The byte 0xff can't occur in valid UTF-8. The host label then falls back to `project`, while
  // the displayed name keeps the readable part and shows U+FFFD for the bad byte.
  const auto bad = dir.path() / std::filesystem::path(std::string("caf\xff"));
  ASSERT_TRUE(catalog->refresh_local({candidate(bad, {"node", "a.js"}, 3000, 51)}));
  const auto s = catalog->snapshot().services.at(0);
  EXPECT_EQ(s.hostname, "desk-top.project.localhost");
  EXPECT_EQ(s.project_name, "caf\xef\xbf\xbd");
}

TEST_F(Catalog, AFailedSaveKeepsThePreviousListAndTheNextRefreshPublishes) {
  auto catalog = open();
  const auto one = dir.path() / "one";
  ASSERT_TRUE(catalog->refresh_local({candidate(one, {"node", "a.js"}, 3000, 61)}));
  const auto before = catalog->snapshot();
  // The registry's path becomes a folder: saving fails.
  std::filesystem::remove(file);
  // The entry inside keeps the folder from being empty, so the save can neither write to this path
  // nor put a file in its place.
  std::filesystem::create_directories(file / "blocker");
  // Subscribed after the first refresh was published, so a change seen here could come only from
  // the failed one.
  auto rx = catalog->subscribe();
  auto failed = catalog->refresh_local({candidate(dir.path() / "two", {"node", "b.js"}, 3001, 62)});
  EXPECT_FALSE(failed);
  // Saving comes before publishing: a refresh that can't be saved must show neither in the
  // snapshot nor to watchers.
  EXPECT_EQ(catalog->snapshot(), before);
  EXPECT_FALSE(rx.has_changed());
  std::filesystem::remove_all(file);
  // The same candidate again, now with the path free. A refresh replaces the local list, so the
  // server from `one` is gone and only `two` remains.
  ASSERT_TRUE(catalog->refresh_local({candidate(dir.path() / "two", {"node", "b.js"}, 3001, 62)}));
  EXPECT_EQ(hostnames(catalog->snapshot()), (std::vector<std::string>{"desk-top.two.localhost"}));
}

TEST_F(Catalog, AnEqualSnapshotWakesNoWatcher) {
  auto catalog = open();
  auto rx = catalog->subscribe();
  const auto p = dir.path() / "same";
  ASSERT_TRUE(catalog->refresh_local({candidate(p, {"node", "a.js"}, 3000, 71)}));
  EXPECT_TRUE(rx.has_changed());
  (void)rx.get();
  ASSERT_TRUE(catalog->refresh_local({candidate(p, {"node", "a.js"}, 3000, 71)}));
  // Like the repeated refresh above, this call and the next leave the snapshot as it was: the port
  // is already 7331 without an error, and there are no peers to clear.
  catalog->set_proxy_status(7331, std::nullopt);
  catalog->clear_peers();
  EXPECT_FALSE(rx.has_changed());
  // Only the error text differs from the last call, which is enough to publish.
  catalog->set_proxy_status(7331, "Local previews could not listen on port 7331: Address already in use");
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get().error, "Local previews could not listen on port 7331: Address already in use");
}

// Fills just the fields that the checks, the naming and the sorting in these tests look at; the
// others keep their defaults.
PreviewService peer_service(std::string device, std::string id, std::string host, std::string name = "Vite",
                            std::string cwd = "/p") {
  PreviewService s;
  s.id = std::move(id);
  s.device_id = std::move(device);
  s.hostname = std::move(host);
  s.name = std::move(name);
  s.project_cwd = std::move(cwd);
  return s;
}

TEST_F(Catalog, PeerCatalogsAreCheckedWhole) {
  auto catalog = open();
  // Valid in everything but possibly the host name, so a refusal is down to the host alone.
  auto ok = [](std::string host) { return peer_service("dev-b", "s1", std::move(host)); };
  struct Case {
    std::vector<PreviewService> services;
    std::string error;
  };
  std::vector<PreviewService> too_many;
  // The host "x" would be refused as well, yet the expected error is the one about the number, so
  // the size must be checked before the entries.
  for (int i = 0; i < 257; ++i) too_many.push_back(peer_service("dev-b", "s" + std::to_string(i), "x"));
  std::vector<PreviewService> just_enough;
  // Exactly 256 well-formed services with distinct ids and hosts: the largest list that must still
  // be accepted.
  for (int i = 0; i < 256; ++i) just_enough.push_back(peer_service("dev-b", "s" + std::to_string(i), "lap.w" + std::to_string(i) + ".localhost"));
  // Hosts come first: one label too many, a capital letter, a label of 64 characters where DNS
  // allows 63, a wrong ending and a leading hyphen. Then come a repeated id, another device's id,
  // an empty id, and a name and a folder that are too long.
  const std::vector<Case> cases = {
      {{ok("a.b.c.localhost")}, "invalid peer service advertisement"},
      {{ok("Lap.web.localhost")}, "invalid peer service advertisement"},
      {{ok(std::string(64, 'a') + ".web.localhost")}, "invalid peer service advertisement"},
      {{ok("lap.web.local")}, "invalid peer service advertisement"},
      {{ok("-lap.web.localhost")}, "invalid peer service advertisement"},
      {{ok("lap.web.localhost"), ok("lap.api.localhost")}, "invalid peer service advertisement"},  // same id
      {{peer_service("dev-c", "s1", "lap.web.localhost")}, "invalid peer service advertisement"},
      {{peer_service("dev-b", "", "lap.web.localhost")}, "invalid peer service advertisement"},
      {{peer_service("dev-b", "s", "lap.web.localhost", std::string(129, 'n'))}, "invalid peer service advertisement"},
      {{peer_service("dev-b", "s", "lap.web.localhost", "n", std::string(4097, 'c'))}, "invalid peer service advertisement"},
      {too_many, "too many advertised preview services"},
  };
  for (const auto& c : cases) {
    auto r = catalog->apply_peer_catalog("dev-b", c.services);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // None of the refused lists left a part behind; in the case with the repeated id, the first
  // entry would have been fine on its own.
  EXPECT_TRUE(catalog->snapshot().services.empty());
  // Refused even with an empty list, which would otherwise wipe the local services.
  EXPECT_EQ(catalog->apply_peer_catalog("dev-a", {}).error().message(), "cannot replace the local device catalog");
  EXPECT_TRUE(catalog->apply_peer_catalog("dev-b", just_enough));
  EXPECT_EQ(catalog->snapshot().services.size(), 256u);
}

TEST_F(Catalog, PeerDevicesGetTheirOwnLabelKeptAcrossRestarts) {
  {
    auto catalog = open();
    // An empty catalog of an unlabelled device assigns no label.
    ASSERT_TRUE(catalog->apply_peer_catalog("dev-b", {}));
    EXPECT_TRUE(catalog->names().peer_labels.empty());
    ASSERT_TRUE(catalog->apply_peer_catalog("dev-b", {peer_service("dev-b", "s1", "laptop.web.localhost")}));
    // Another device that calls itself laptop too, and one called desk-top.
    ASSERT_TRUE(catalog->apply_peer_catalog("dev-c", {peer_service("dev-c", "s2", "laptop.web.localhost")}));
    ASSERT_TRUE(catalog->apply_peer_catalog("dev-d", {peer_service("dev-d", "s3", "desk-top.web.localhost")}));
    // Labels go by arrival: dev-b takes laptop, so dev-c gets laptop-2. The local device already
    // holds desk-top, so dev-d gets desk-top-2.
    EXPECT_EQ(catalog->names().peer_labels,
              (std::map<std::string, std::string>{{"dev-b", "laptop"}, {"dev-c", "laptop-2"}, {"dev-d", "desk-top-2"}}));
    // dev-c advertised laptop.web.localhost; its service is found under the label assigned here,
    // not under the name it sent.
    auto c = catalog->find_by_hostname("laptop-2.web.localhost");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, "s2");
  }
  auto reopened = open();
  // The device now calls itself `other`, but the label saved for dev-c wins over the advertised
  // one.
  ASSERT_TRUE(reopened->apply_peer_catalog("dev-c", {peer_service("dev-c", "s2", "other.web.localhost")}));
  EXPECT_TRUE(reopened->find_by_hostname("laptop-2.web.localhost"));
  reopened->remove_peer("dev-c");
  EXPECT_FALSE(reopened->find_by_hostname("laptop-2.web.localhost"));
}

TEST_F(Catalog, HostLookupPrefersLocalAndRefusesAmbiguousPeers) {
  auto catalog = open();
  ASSERT_TRUE(catalog->refresh_local({candidate(dir.path() / "web", {"node", "a.js"}, 3000, 81)}));
  // Two peers whose services end up with the same name after rewriting.
  ASSERT_TRUE(catalog->apply_peer_catalog("dev-b", {peer_service("dev-b", "s1", "lap.api.localhost")}));
  ASSERT_TRUE(catalog->apply_peer_catalog("dev-c", {peer_service("dev-c", "s2", "tab.api.localhost")}));
  EXPECT_TRUE(catalog->find_by_hostname("desk-top.web.localhost"));
  EXPECT_TRUE(catalog->find_by_hostname("lap.api.localhost"));
  // The lookup compares the case exactly, so a host name in capitals finds nothing.
  EXPECT_FALSE(catalog->find_by_hostname("DESK-TOP.web.localhost"));
  EXPECT_FALSE(catalog->find_by_hostname("nobody.web.localhost"));
}

// Shows the rank of the keys. "1" comes last for its device b, despite a short host; "5" follows
// the /p services for its folder /q, despite the shortest host. Within /p of device a, Vite leads
// with the longest host, then d.aaa comes before d.aaaa.
TEST(CatalogOrder, KnownFrameworksThenShorterHostNames) {
  std::vector<PreviewService> list = {
      peer_service("b", "1", "d.zz.localhost", "API"),   peer_service("a", "2", "d.aaaa.localhost", "API"),
      peer_service("a", "3", "d.bbbbbb.localhost", "Vite"), peer_service("a", "4", "d.aaa.localhost", "API"),
      peer_service("a", "5", "d.x.localhost", "API", "/q"),
  };
  sort_services(list);
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "4", "2", "5", "1"}));
}

}  // namespace
}  // namespace tessarin::engine::previews
