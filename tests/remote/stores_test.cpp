// The remote folder's files: paired devices, paired hosts and the audit
// log, with their byte forms, unknown versions and failed writes.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "remote/audit.hpp"
#include "remote/keys.hpp"
#include "remote/paired_devices.hpp"
#include "remote/paired_hosts.hpp"
#include "support/temp_dir.hpp"
#include "support/remote_link.hpp"

namespace tessarin::remote {
namespace {

using api::RemoteScope;

// Checks what the stores put on disk, what they accept back and what they keep in memory when the
// disk fails. Small builders make a device, a host or an audit entry; the fixture gives each test
// its own folder and reads or plants files behind a store's back. The device and host lists are
// written whole on each change, while the audit log appends lines and now and then rewrites the
// file down to its newest entries. A list that can't be read is refused and left as it is on disk,
// whereas the audit log skips the lines it can't read.
Key32 filled(std::uint8_t b) { return test::filled_key(b); }

PairedDevice device(std::string id, std::uint8_t key) {
  PairedDevice d;
  d.id = std::move(id);
  d.name = "Phone";
  d.platform = "ios";
  d.public_key.bytes = filled(key);
  // Deliberately not in file order, so that the exact-form test also shows the scopes being
  // sorted.
  d.scopes = {RemoteScope::Drive, RemoteScope::Observe};
  d.created_at = 1700000000;
  return d;
}

class RemoteFolder : public ::testing::Test {
protected:
  test::TempDir dir;
  // Creates the parent folder first, since a test may plant a file before any store has made it.
  // The stream is a temporary, so the file is closed and complete when this returns.
  void write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string read(const std::filesystem::path& path) { return fs::read_file(path).value(); }
  static mode_t mode(const std::filesystem::path& path) {
    // Zeroed so that a file that can't be examined reports mode 0 instead of leftover stack bytes.
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask keeps the permission bits and drops the file type that st_mode also carries.
    return st.st_mode & 0777;
  }
};

TEST_F(RemoteFolder, PairedDevicesHaveTheirExactFileForm) {
  auto store = PairedDeviceStore::load(dir.path());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->snapshot().empty());
  // Loading a missing file gives an empty store and must not create the file; the first replace()
  // does that.
  EXPECT_FALSE(std::filesystem::exists(paired_devices_path(dir.path())));

  PairedDevice d = device("id-1", 7);
  ASSERT_TRUE(store->replace({d}));
  std::string key = encode_key(filled(7));
  // Pins the whole text, because other runs read this file back: key order, indentation, the final
  // newline and sorted scopes. An unset last-seen time has no key, while revoked is written even
  // when false.
  EXPECT_EQ(read(paired_devices_path(dir.path())),
            "{\n"
            "  \"version\": 1,\n"
            "  \"devices\": [\n"
            "    {\n"
            "      \"id\": \"id-1\",\n"
            "      \"name\": \"Phone\",\n"
            "      \"platform\": \"ios\",\n"
            "      \"publicKey\": \"" + key + "\",\n"
            "      \"scopes\": [\n"
            "        \"observe\",\n"
            "        \"drive\"\n"
            "      ],\n"
            "      \"createdAt\": 1700000000,\n"
            "      \"revoked\": false\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(mode(paired_devices_path(dir.path())), 0600u);
  ASSERT_TRUE(store->replace({}));
  EXPECT_EQ(read(paired_devices_path(dir.path())), "{\n  \"version\": 1,\n  \"devices\": []\n}\n");
}

TEST_F(RemoteFolder, PairedDevicesReadTheirOptionalKeysAndRefuseBadFiles) {
  std::string key = encode_key(filled(7));
  auto path = paired_devices_path(dir.path());
  // Unknown keys at both levels, "extra" and "future", must not stop the load. Device a leaves out
  // lastSeenAt and revoked; device b sets both.
  write(path, R"({"version":1,"extra":true,"devices":[{"id":"a","name":"n","platform":"p","publicKey":")" + key +
                  R"(","scopes":["drive","observe","drive"],"createdAt":5,"future":1},)"
                  R"({"id":"b","name":"n","platform":"p","publicKey":")" + encode_key(filled(8)) +
                  R"(","scopes":[],"createdAt":6,"lastSeenAt":9,"revoked":true}]})");
  auto store = PairedDeviceStore::load(dir.path());
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_EQ(store->devices().size(), 2u);
  // The file lists drive, observe, drive; loading sorts the scopes and drops the repeat.
  EXPECT_EQ(store->devices()[0].scopes, (std::vector{RemoteScope::Observe, RemoteScope::Drive}));
  EXPECT_FALSE(store->devices()[0].last_seen_at);
  EXPECT_FALSE(store->devices()[0].revoked);
  EXPECT_TRUE(store->devices()[1].scopes.empty());
  // Lookup by key skips revoked devices; lookup by id does not.
  EXPECT_TRUE(store->find_by_key(filled(7)));
  // Device b has this key but is revoked, so a lookup by key must not find it.
  EXPECT_FALSE(store->find_by_key(filled(8)));
  EXPECT_NE(find_device(store->devices(), "b"), nullptr);

  struct Case {
    std::string text;
    std::string error;  // the text after "io: <path>: ", or a prefix of it
  };
  // An empty error checks the path prefix alone. The key cases add one character to a valid key or
  // cut it to 42 characters, so a key of the wrong length is refused rather than padded or
  // trimmed.
  const Case cases[] = {
      {R"({"version":2,"devices":[]})", "unknown version 2"},
      {R"({"devices":[]})", ""},
      {R"({"version":1})", ""},
      {R"({"version":1,"devices":[{"id":"a","name":"n","platform":"p","publicKey":")" + key +
           R"(=","scopes":[],"createdAt":1}]})", ""},
      {R"({"version":1,"devices":[{"id":"a","name":"n","platform":"p","publicKey":")" + key.substr(0, 42) +
           R"(","scopes":[],"createdAt":1}]})", ""},
      {R"({"version":1,"devices":[{"id":"a","name":"n","platform":"p","publicKey":")" + key +
           R"(","scopes":["root"],"createdAt":1}]})", ""},
      {R"({"version":1,"version":1,"devices":[]})", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    write(path, c.text);
    auto bad = PairedDeviceStore::load(dir.path());
    ASSERT_FALSE(bad) << c.text;
    std::string prefix = "io: " + path.string() + ": " + c.error;
    EXPECT_TRUE(bad.error().text().starts_with(prefix)) << bad.error().text();
    // A refused load must leave the file byte for byte, or data this build can't read would be
    // lost.
    EXPECT_EQ(read(path), c.text);
  }
}

TEST_F(RemoteFolder, AFailedWriteLeavesMemoryAndFileAsTheyWere) {
  auto store = PairedDeviceStore::load(dir.path());
  ASSERT_TRUE(store->replace({device("a", 1)}));
  std::string before = read(paired_devices_path(dir.path()));
  // A file in the folder's place fails every write, also for root.
  std::filesystem::rename(dir.path() / "remote", dir.path() / "remote.saved");
  write(dir.path() / "remote", "");
  // Both results are kept and checked after the folder is back in place, because a failing ASSERT
  // returns at once and would leave the folder swapped.
  auto failed = store->replace({device("a", 1), device("b", 2)});
  auto touched = store->touch("a", 99);
  std::filesystem::remove(dir.path() / "remote");
  std::filesystem::rename(dir.path() / "remote.saved", dir.path() / "remote");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("io: "));
  ASSERT_FALSE(touched);
  // Still one device and no last-seen time: the change must reach memory after the write has
  // succeeded, not before.
  EXPECT_EQ(store->snapshot().size(), 1u);
  EXPECT_FALSE(store->snapshot()[0].last_seen_at);
  EXPECT_EQ(read(paired_devices_path(dir.path())), before);
  // The same call works once the folder is back, with no reload of the store.
  ASSERT_TRUE(store->touch("a", 99));
  EXPECT_EQ(store->snapshot()[0].last_seen_at, 99u);
}

KnownHost host(std::string id) {
  KnownHost h;
  h.id = std::move(id);
  h.name = "Office";
  h.host_key.bytes = filled(3);
  h.addrs = {"192.0.2.7:4510"};
  h.scopes = {RemoteScope::Workspace, RemoteScope::Observe};
  h.paired_at = 10;
  return h;
}

TEST_F(RemoteFolder, PairedHostsRoundTripAndKeepTheirListRules) {
  auto computers = PairedComputers::load(dir.path());
  // A missing file counts as readable and empty; an existing file that can't be read is what makes
  // this fail.
  auto hosts = computers.ensure_readable();
  ASSERT_TRUE(hosts);
  EXPECT_TRUE((*hosts)->hosts().empty());
  // with_paired_host() gives back the changed list, and save() is what puts it on disk.
  ASSERT_TRUE((*hosts)->save(with_paired_host({}, host("h1"))));
  EXPECT_EQ(mode(paired_hosts_path(dir.path())), 0600u);
  std::string text = read(paired_hosts_path(dir.path()));
  EXPECT_NE(text.find("\"hostKey\": \"" + encode_key(filled(3)) + "\""), std::string::npos);
  EXPECT_NE(text.find("\"scopes\": [\n        \"observe\",\n        \"workspace\"\n      ]"), std::string::npos) << text;
  // The host has not been reached yet, so the key is left out rather than written as null or 0.
  EXPECT_EQ(text.find("lastConnectedAt"), std::string::npos);
  EXPECT_NE(text.find("\"revoked\": false"), std::string::npos);

  // Pairing again with the same id leaves one entry, at the end.
  auto list = with_paired_host({host("h1"), host("h2")}, host("h1"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "h2");
  EXPECT_EQ(list[1].id, "h1");

  KnownHost h = host("h3");
  h.addrs = {"a:1", "b:2", "c:3"};
  // The address that worked moves to the front so it comes first next time: a, b, c becomes c, a,
  // b, with the other two in their old order.
  note_reached(h, "c:3", 77);
  EXPECT_EQ(h.addrs, (std::vector<std::string>{"c:3", "a:1", "b:2"}));
  EXPECT_EQ(h.last_connected_at, 77u);
  h.addrs = {"1:1", "2:2", "3:3", "4:4", "5:5", "6:6", "7:7", "8:8"};
  // The list is already at eight. The new address goes to the front and one old address drops out,
  // so the size stays 8.
  note_reached(h, "9:9", 78);
  EXPECT_EQ(h.addrs.size(), 8u);
  EXPECT_EQ(h.addrs.front(), "9:9");

  auto reloaded = PairedComputers::load(dir.path());
  ASSERT_TRUE(reloaded.ensure_readable());
  auto got = (*reloaded.ensure_readable())->hosts();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].scopes, (std::vector{RemoteScope::Observe, RemoteScope::Workspace}));
}

TEST_F(RemoteFolder, AnUnreadableHostListRefusesChangesAndStaysOnDisk) {
  auto path = paired_hosts_path(dir.path());
  struct Case {
    std::string text;
    std::string suffix;
  };
  // The second entry is complete except for "addrs". The last load in this test has the same entry
  // with an empty "addrs" and succeeds, so the key is required but may be empty.
  const Case cases[] = {
      {R"({"version":2,"hosts":[]})", path.string() + ": unknown version 2"},
      {R"({"version":1,"hosts":[{"id":"a","name":"n","hostKey":")" + encode_key(filled(1)) +
           R"(","scopes":[],"pairedAt":1}]})", ""},
  };
  for (const Case& c : cases) {
    write(path, c.text);
    auto computers = PairedComputers::load(dir.path());
    auto refused = computers.ensure_readable();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with(
        "the paired-computer list can't be read, so it won't be changed: " + path.string() + ": "))
        << refused.error().message();
    // An empty suffix matches any text, so the second case checks the start of the message alone.
    EXPECT_TRUE(refused.error().message().ends_with(c.suffix));
    EXPECT_EQ(read(path), c.text);
  }
  write(path, R"({"version":1,"hosts":[{"id":"a","name":"n","hostKey":")" + encode_key(filled(1)) +
                  R"(","addrs":[],"scopes":[],"pairedAt":1}]})");
  EXPECT_TRUE(PairedComputers::load(dir.path()).ensure_readable());
}

AuditEntry call_entry(std::uint64_t at, std::string device) {
  AuditEntry e;
  e.at = at;
  e.device_id = std::move(device);
  e.method = "ListChats";
  return e;
}

TEST_F(RemoteFolder, AuditLinesHaveTheirExactForm) {
  AuditEntry bare;
  bare.at = 5;
  // Unset optional fields are left out, but deviceId is written even when empty.
  EXPECT_EQ(audit_line(bare), R"({"at":5,"deviceId":"","outcome":"ok"})" "\n");
  AuditEntry blocked = audit_event(6, "", AuditEvent::Blocked);
  blocked.address = "192.0.2.7";
  // 127 letters and a two-byte character make 129 bytes. The cut leaves 127: it drops the
  // character whole, since keeping its first byte would put broken UTF-8 into the line.
  blocked.detail = cut_audit_text(std::string(127, 'x') + "\xc3\xa4");
  EXPECT_EQ(blocked.detail->size(), 127u);
  EXPECT_EQ(audit_line(blocked),
            R"({"at":6,"deviceId":"","outcome":"denied","event":"blocked","address":"192.0.2.7","detail":")" +
                std::string(127, 'x') + "\"}\n");
  // audit_event() derives the outcome from the event: a rejected pairing is denied, a connection
  // is ok.
  EXPECT_EQ(audit_event(1, "d", AuditEvent::PairingRejected).outcome, api::AuditOutcome::Denied);
  EXPECT_EQ(audit_event(1, "d", AuditEvent::Connected).outcome, api::AuditOutcome::Ok);
}

TEST_F(RemoteFolder, AuditOpensTheTailOfALongFileAndRewritesIt) {
  auto path = audit_path(dir.path());
  std::string text;
  for (std::uint64_t i = 0; i < 1200; ++i) text += audit_line(call_entry(i, "dev"));
  write(path, text);
  auto log = AuditLog::open(dir.path());
  // The count covers the whole file, although 500 entries are held in memory. They are listed
  // newest first, 1199 down to 700.
  EXPECT_EQ(log->lines_on_disk(), 1200u);
  auto listed = log->list(std::nullopt);
  ASSERT_EQ(listed.size(), 500u);
  EXPECT_EQ(listed.front().at, 1199u);
  EXPECT_EQ(listed.back().at, 700u);

  // The file is past the rewrite limit, so this record replaces it with the 500 entries in memory:
  // 701 to 1199, which are 499, and the new one.
  log->record(call_entry(5000, "dev"));
  EXPECT_EQ(log->lines_on_disk(), 500u);
  auto rewritten = read(path);
  EXPECT_EQ(std::count(rewritten.begin(), rewritten.end(), '\n'), 500);
  EXPECT_TRUE(rewritten.starts_with(audit_line(call_entry(701, "dev"))));
  EXPECT_EQ(mode(path), 0600u);
  // 499 appends, then the next record rewrites again.
  for (std::uint64_t i = 0; i < 499; ++i) log->record(call_entry(6000 + i, "dev"));
  EXPECT_EQ(log->lines_on_disk(), 999u);
  // 500 + 499 = 999 lines were still appended to; the thousandth triggers the rewrite back to 500.
  log->record(call_entry(7000, "dev"));
  EXPECT_EQ(log->lines_on_disk(), 500u);
}

TEST_F(RemoteFolder, AuditRewritesOnTheBlockingPoolAndLinesRecordedMeanwhileFollowIt) {
  auto path = audit_path(dir.path());
  std::string text;
  // One line short of a rewrite, so the first record below triggers it.
  for (std::uint64_t i = 0; i < 999; ++i) text += audit_line(call_entry(i, "dev"));
  write(path, text);
  // With a single blocking thread the jobs run one after another, which the checks below rely on.
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  std::shared_ptr<AuditLog> log = AuditLog::open(dir.path());
  // From here on rewrites run as jobs on the blocking pool instead of inside record().
  log->rewrite_on(runtime.executor());
  // The pool's one thread is held, so the rewrite waits behind it.
  rt::Latch release;
  rt::post_blocking(runtime.executor(), [&] { release.wait(); });
  // This one asks for the rewrite. The next two arrive while it is waiting and must be held back,
  // because lines appended now would be lost when the file is replaced.
  log->record(call_entry(5000, "dev"));
  log->record(call_entry(5001, "dev"));
  log->record(call_entry(5002, "dev"));
  EXPECT_EQ(read(path), text) << "nothing is written before the rewrite";
  // Has to come before the block_on() below, whose job waits for the same thread.
  release.open();
  // The empty job queues behind the rewrite on the one thread, so its end means the rewrite is
  // done.
  auto done = rt::block_on(runtime, rt::run_blocking([] {}));
  ASSERT_TRUE(done);
  // 500 rewritten entries, 500 to 998 and 5000, plus the two lines that waited.
  EXPECT_EQ(log->lines_on_disk(), 502u);
  auto rewritten = read(path);
  EXPECT_EQ(std::count(rewritten.begin(), rewritten.end(), '\n'), 502);
  EXPECT_TRUE(rewritten.starts_with(audit_line(call_entry(500, "dev"))));
  EXPECT_TRUE(rewritten.ends_with(audit_line(call_entry(5000, "dev")) + audit_line(call_entry(5001, "dev")) +
                                  audit_line(call_entry(5002, "dev"))));
  EXPECT_EQ(mode(path), 0600u);
  // With the rewrite finished, a record is appended directly again: 502 becomes 503.
  log->record(call_entry(5003, "dev"));
  EXPECT_EQ(log->lines_on_disk(), 503u);
}

TEST_F(RemoteFolder, AuditSkipsBadLinesButCountsThem) {
  auto path = audit_path(dir.path());
  // The lines in turn: good, empty, no time, no outcome, unknown event, null event, repeated key,
  // good. Two of them end in CRLF, which must not spoil the entry.
  write(path, audit_line(call_entry(1, "a")) + "\n" + R"({"deviceId":"a","outcome":"ok"})" "\n" +
                  R"({"at":2,"deviceId":"a"})" "\n" + R"({"at":3,"deviceId":"a","outcome":"ok","event":"exploded"})" "\n" +
                  R"({"at":4,"deviceId":"a","outcome":"ok","event":null})" "\r\n" +
                  R"({"at":5,"deviceId":"b","outcome":"ok","at":6})" "\n" + "{\"at\":7,\"deviceId\":\"b\",\"outcome\":\"ok\"}\r\n");
  auto log = AuditLog::open(dir.path());
  // Bad lines count because this number measures the file's length, which decides when it is
  // rewritten.
  EXPECT_EQ(log->lines_on_disk(), 8u);  // the empty line too
  auto all = log->list(std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].at, 7u);
  EXPECT_EQ(all[1].at, 4u);
  // A null event reads as no event, unlike the unknown name, which spoils its line.
  EXPECT_FALSE(all[1].event);
  EXPECT_EQ(log->list(std::string("b")).size(), 1u);
  EXPECT_TRUE(log->list(std::string("zz")).empty());
}

TEST_F(RemoteFolder, DevicelessEntriesNeverPushOutTheDevicesHistory) {
  auto log = AuditLog::open(dir.path());
  log->record(call_entry(1, "dev"));
  // Fifty entries fill the share for entries without a device. They have a limit of their own, so
  // a flood of blocked connections can't crowd out what devices did.
  for (std::uint64_t i = 0; i < 50; ++i) log->record(audit_event(100 + i, "", AuditEvent::Blocked));
  log->record(call_entry(2, "dev"));
  log->record(audit_event(200, "", AuditEvent::Blocked));
  auto all = log->list(std::nullopt);
  // 53 were recorded, two of them for the device. Of the 51 without a device 50 are kept, which
  // makes 52.
  ASSERT_EQ(all.size(), 53u - 1u);
  EXPECT_EQ(log->list(std::string("dev")).size(), 2u);
  // The oldest deviceless entry went.
  EXPECT_EQ(all.back().at, 1u);
  EXPECT_EQ(all[all.size() - 2].at, 101u);
  // The dropped entry leaves memory alone; its line stays in the file until a rewrite.
  EXPECT_EQ(log->lines_on_disk(), 53u);
}

TEST_F(RemoteFolder, AFailedAuditWriteKeepsTheEntryAndTriesAgain) {
  std::filesystem::create_directories(audit_path(dir.path()));  // a folder where the file should be
  auto log = AuditLog::open(dir.path());
  // The write fails because the path is a folder. The entry is still listed, but the disk count
  // must not include it.
  log->record(call_entry(1, "dev"));
  EXPECT_EQ(log->lines_on_disk(), 0u);
  EXPECT_EQ(log->list(std::nullopt).size(), 1u);
  std::filesystem::remove(audit_path(dir.path()));
  log->record(call_entry(2, "dev"));
  // The record after the failure is written without reopening the log. The count is 1, for the one
  // line that got through.
  EXPECT_EQ(log->lines_on_disk(), 1u);
}

}  // namespace
}  // namespace tessarin::remote
