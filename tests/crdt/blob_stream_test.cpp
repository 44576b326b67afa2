// A blob read as it arrives gives what decode_blob gives for the same
// bytes, however they are cut into pieces: the same changes, and a refusal
// wherever decode_blob refuses (the checksum's first).
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/text/utf8.hpp"
#include "crdt/codec/blob_stream.hpp"
#include "crdt/document.hpp"

namespace tessarin::crdt {
namespace {

using Blob = std::vector<std::uint8_t>;

const ContainerId map_root = ContainerId::root_of("m", ContainerType::map);
const ContainerId text_root = ContainerId::root_of("t", ContainerType::text);
const ContainerId list_root = ContainerId::root_of("l", ContainerType::list);

std::string random_text(std::mt19937& rng, std::size_t n) {
  std::string s(n, 'a');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// `n` characters of one to four bytes each, too varied to compress.
std::string random_utf8(std::mt19937& rng, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t ranges[][2] = {{0x21, 0x7E}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0x10000, 0x10FFFF}};
    const auto& r = ranges[rng() % 4];
    text::append_utf8(s, r[0] + rng() % (r[1] - r[0] + 1));
  }
  return s;
}

Result<codec::DecodedBlob> streamed(const Blob& blob, std::mt19937& rng, std::size_t max_piece, bool expect,
                                    codec::Offload offload = {}) {
  codec::BlobStream stream;
  stream.offload(std::move(offload));
  if (expect) stream.expect(blob.size());
  std::span<const std::uint8_t> rest(blob);
  while (!rest.empty()) {
    const std::size_t n = std::min<std::size_t>(rest.size(), 1 + rng() % max_piece);
    stream.feed(rest.first(n));
    rest = rest.subspan(n);
  }
  EXPECT_EQ(stream.size(), blob.size());
  return stream.finish();
}

// Blobs of every shape a room carries: snapshots of many changes with long
// texts (several in one change too), compressed ones, updates in the
// general and the compact form, and a version-1 update.
std::vector<std::pair<std::string, Blob>> corpus() {
  std::mt19937 rng(11);
  std::vector<std::pair<std::string, Blob>> out;

  Document a(1), b(2);
  (void)a.map_set(map_root, "title", Value("streamed"));
  (void)a.list_insert(list_root, 0, Value(ValueList{Value(1), Value("x")}));
  a.commit();
  for (int i = 0; i < 5; ++i) {
    (void)a.text_append(text_root, random_text(rng, 100'000 + i));
    a.commit();
    (void)b.import(a.export_since(b.version()));
    (void)b.text_insert(text_root, 3, random_text(rng, 70'000));
    (void)b.map_set(map_root, "n", Value(i));
    b.commit();
    (void)a.import(b.export_since(a.version()));
  }
  (void)a.text_delete(text_root, 10, 200);
  a.commit();
  out.emplace_back("snapshot of two peers", a.export_snapshot());
  out.emplace_back("update since the first change", a.export_since(VersionVector()));

  // Two long texts and short ops between them, in one change.
  std::vector<Change> changes;
  Change two{7, 0, 0, {}, {}};
  two.ops.push_back(Op{text_root, 0, TextInsertOp{std::nullopt, random_text(rng, 80'000), 80'000}});
  two.ops.push_back(Op{map_root, 80'000, MapSetOp{"between", Value("short")}});
  two.ops.push_back(Op{text_root, 80'001, TextInsertOp{OpId{7, 79'999}, random_text(rng, 90'000), 90'000}});
  const Change* one = &two;
  out.emplace_back("one change, two long texts", codec::encode_blob(BlobKind::snapshot, std::span(&one, 1)));

  // Characters of every length, cut anywhere by the pieces; an update
  // carries no checksum, so changed bytes reach the UTF-8 check.
  Change wide{8, 0, 0, {}, {Op{text_root, 0, TextInsertOp{std::nullopt, random_utf8(rng, 40'000), 40'000}}}};
  const Change* wide_one = &wide;
  out.emplace_back("long text of wide characters", codec::encode_blob(BlobKind::update, std::span(&wide_one, 1)));

  Document squashy(3);
  (void)squashy.text_append(text_root, std::string(200'000, 'z'));
  squashy.commit();
  out.emplace_back("compressed snapshot", squashy.export_snapshot());

  Document streaming(4);
  std::vector<Blob> updates;
  auto sub = streaming.subscribe_local_update([&](std::span<const std::uint8_t> u) { updates.emplace_back(u.begin(), u.end()); });
  (void)streaming.text_append(text_root, "first");
  streaming.commit();
  (void)streaming.text_append(text_root, random_text(rng, 100));
  streaming.commit();
  out.emplace_back("general update", updates.at(0));
  out.emplace_back("compact text append", updates.at(1));
  out.emplace_back("version-1 update",
                   Blob{0xC7, 0x74, 0x01, 0x01, 0x89, 0x35, 0xC7, 0x5E, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x01, 0x82, 0x01, 0x74, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00,
                        0x02, 0x68, 0x69});
  return out;
}

void expect_same(const Result<codec::DecodedBlob>& direct, const Result<codec::DecodedBlob>& read,
                 const std::string& what) {
  ASSERT_EQ(direct.has_value(), read.has_value())
      << what << ": " << (direct ? read.error().chain_text() : direct.error().chain_text());
  if (!direct) {
    EXPECT_EQ(direct.error().chain_text(), read.error().chain_text()) << what;
    return;
  }
  EXPECT_EQ(direct->kind, read->kind) << what;
  EXPECT_EQ(direct->changes, read->changes) << what;
}

TEST(CrdtBlobStream, ReadsEveryBlobAsDecodeBlobDoesInAnyPieces) {
  std::mt19937 rng(5);
  for (const auto& [what, blob] : corpus()) {
    const auto direct = codec::decode_blob(blob);
    ASSERT_TRUE(direct) << what << ": " << direct.error().chain_text();
    if (what == "long text of wide characters") ASSERT_EQ(blob[1], 0x20 | codec::form_update) << "read as it comes";
    for (std::size_t max_piece : {std::size_t{1}, std::size_t{13}, std::size_t{16'384}, blob.size()})
      for (bool expect : {false, true})
        expect_same(direct, streamed(blob, rng, max_piece, expect), what + " in pieces up to " +
                                                                        std::to_string(max_piece));
  }
}

TEST(CrdtBlobStream, RefusesWhereDecodeBlobRefuses) {
  std::mt19937 rng(9);
  for (const auto& [what, blob] : corpus()) {
    // Cut short anywhere (inside a long text too), one byte too many, and
    // single bytes changed: a version-1 blob then fails its checksum, and
    // the others reach the body reader with bytes no writer produced.
    std::vector<std::pair<std::string, Blob>> damaged;
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{5}, blob.size() / 3, blob.size() - 1})
      damaged.emplace_back("cut at " + std::to_string(cut), Blob(blob.begin(), blob.begin() + static_cast<long>(cut)));
    Blob longer = blob;
    longer.push_back(0);
    damaged.emplace_back("one byte more", longer);
    for (int i = 0; i < 40; ++i) {
      Blob changed = blob;
      const std::size_t at = rng() % changed.size();
      changed[at] = static_cast<std::uint8_t>(rng());
      damaged.emplace_back("byte " + std::to_string(at) + " changed", changed);
    }
    for (const auto& [how, bytes] : damaged) {
      const auto direct = codec::decode_blob(bytes);
      for (std::size_t max_piece : {std::size_t{7}, std::size_t{70'000}})
        expect_same(direct, streamed(bytes, rng, max_piece, true), what + ", " + how);
    }
  }
}

TEST(CrdtBlobStream, ALongTextDeclaredButNeverSentIsRefusedAtTheEnd) {
  // A general update whose one text insert declares 1 GiB and brings
  // 100 KB: the stream reserves no more than came, and the end refuses it
  // as decode_blob does.
  Blob blob{0xC7, 0x21, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x82, 1, 't', 1, 0, 0, 0, 0, 1, 4, 0, 0,
            0x80, 0x80, 0x80, 0x80, 0x04};
  blob.resize(blob.size() + 100'000, 'a');
  codec::BlobStream stream;
  for (std::size_t at = 0; at < blob.size(); at += 4096)
    stream.feed(std::span(blob).subspan(at, std::min<std::size_t>(4096, blob.size() - at)));
  auto read = stream.finish();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain_text(), codec::decode_blob(blob).error().chain_text());
}

TEST(CrdtBlobStream, AStreamedSnapshotImportsAsTheBlobDoes) {
  std::mt19937 rng(3);
  const auto blobs = corpus();
  const Blob& snapshot = blobs.front().second;
  Document direct(9), read(9);
  (void)direct.map_set(map_root, "own", Value(true));
  direct.commit();
  ASSERT_TRUE(read.import(direct.export_snapshot()));
  ASSERT_TRUE(direct.import(snapshot));
  auto decoded = streamed(snapshot, rng, 16'384, true);
  ASSERT_TRUE(decoded) << decoded.error().chain_text();
  auto status = read.import_decoded(std::move(*decoded), "stream");
  ASSERT_TRUE(status) << status.error().chain_text();
  EXPECT_TRUE(status->pending.empty());
  EXPECT_EQ(read.version(), direct.version());
  EXPECT_EQ(read.deep_value(), direct.deep_value());
}

// Packing jobs kept to be run when and where a case says.
struct HeldJobs {
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  codec::Offload offload() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    };
  }
  std::optional<std::function<void()>> next(bool newest) {
    std::lock_guard lock(mu);
    if (jobs.empty()) return std::nullopt;
    auto job = newest ? std::move(jobs.back()) : std::move(jobs.front());
    if (newest) jobs.pop_back();
    else jobs.pop_front();
    return job;
  }
  void run_all(bool newest = false) {
    while (auto job = next(newest)) (*job)();
  }
};

// A document as text, history and export: what an import must get right
// whatever form its text was stored in.
struct Seen {
  Value value;
  VersionVector version;
  Blob snapshot;
  bool operator==(const Seen&) const = default;
};
Seen seen(Document& doc) { return {doc.deep_value(), doc.version(), doc.export_snapshot()}; }

TEST(CrdtBlobStream, LongTextsPackedWhileTheBlobArrivesImportAsTheBlobDoes) {
  std::mt19937 rng(21);
  // A checkpoint of a streamed turn: one peer's long text in many commits,
  // then the rows after it, which extend its last insert.
  Document writer(5);
  for (int i = 0; i < 40; ++i) {
    (void)writer.text_append(text_root, random_text(rng, 10'000 + static_cast<std::size_t>(i)));
    writer.commit();
  }
  const Blob snapshot = writer.export_snapshot();
  std::vector<Blob> rows;
  {
    auto sub = writer.subscribe_local_update([&](std::span<const std::uint8_t> u) { rows.emplace_back(u.begin(), u.end()); });
    for (int i = 0; i < 30; ++i) {
      (void)writer.text_append(text_root, random_text(rng, 24));
      writer.commit();
    }
    (void)writer.text_delete(text_root, 100, 20'000);
    writer.commit();
  }
  const auto own = [] {
    auto doc = std::make_unique<Document>(9);
    (void)doc->map_set(map_root, "own", Value(true));
    doc->commit();
    (void)doc->length(text_root);  // the state is built, as in an open chat
    return doc;
  };
  auto direct = own();
  ASSERT_TRUE(direct->import(snapshot));
  const Seen at_checkpoint = seen(*direct);
  for (const auto& row : rows) ASSERT_TRUE(direct->import(row));
  const Seen after_rows = seen(*direct);

  // Where the packing jobs run: nowhere (all packed at the end), at once, on
  // two threads while the bytes come, after the end (newest first), or
  // some now and the rest never.
  enum class Run { never, at_once, threads, after_end, half };
  for (Run run : {Run::never, Run::at_once, Run::threads, Run::after_end, Run::half}) {
    SCOPED_TRACE(static_cast<int>(run));
    HeldJobs held;
    codec::Offload offload;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    if (run == Run::at_once) offload = [](std::function<void()> job) { job(); };
    if (run == Run::threads || run == Run::after_end || run == Run::half) offload = held.offload();
    if (run == Run::threads)
      for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
          while (!done) {
            if (auto job = held.next(false)) (*job)();
            else std::this_thread::yield();
          }
        });
    codec::BlobStream stream;
    stream.offload(offload);
    stream.expect(snapshot.size());
    std::size_t fed = 0;
    for (std::size_t at = 0; at < snapshot.size(); at += 3'000) {
      stream.feed(std::span(snapshot).subspan(at, std::min<std::size_t>(3'000, snapshot.size() - at)));
      if (run == Run::half && ++fed % 2 == 0) held.run_all();
    }
    auto decoded = stream.finish();
    done = true;
    for (auto& t : threads) t.join();
    if (run == Run::after_end) held.run_all(true);
    ASSERT_TRUE(decoded) << decoded.error().chain_text();
    ASSERT_EQ(decoded->packed.size(), 1u) << "the one long text is packed";
    auto read = own();
    auto status = read->import_decoded(std::move(*decoded), "stream");
    ASSERT_TRUE(status) << status.error().chain_text();
    EXPECT_TRUE(status->pending.empty());
    EXPECT_EQ(seen(*read), at_checkpoint);
    for (const auto& row : rows) ASSERT_TRUE(read->import(row));
    EXPECT_EQ(seen(*read), after_rows);
    held.run_all();
  }
}

TEST(CrdtBlobStream, APackedTextGoesTheUsualWayWhereItsHistoryCannotTakeIt) {
  std::mt19937 rng(23);
  // The receiver holds the writer's first short insert, so the long one
  // after it lands behind plain bytes; and a second stream is dropped with
  // its jobs still queued, which then find nothing to read.
  Document writer(6);
  (void)writer.text_append(text_root, "start ");
  writer.commit();
  const Blob first = writer.export_snapshot();
  (void)writer.text_insert(text_root, 2, random_text(rng, 200'000));
  writer.commit();
  const Blob snapshot = writer.export_snapshot();

  Document direct(9), read(9);
  ASSERT_TRUE(direct.import(first));
  ASSERT_TRUE(read.import(first));
  ASSERT_TRUE(direct.import(snapshot));

  HeldJobs held;
  {
    codec::BlobStream dropped;
    dropped.offload(held.offload());
    dropped.expect(snapshot.size());
    dropped.feed(std::span(snapshot).first(snapshot.size() - 10));
  }
  held.run_all();
  auto decoded = streamed(snapshot, rng, 16'384, true, held.offload());
  held.run_all();
  ASSERT_TRUE(decoded) << decoded.error().chain_text();
  auto status = read.import_decoded(std::move(*decoded), "stream");
  ASSERT_TRUE(status) << status.error().chain_text();
  EXPECT_EQ(seen(read), seen(direct));
}

}  // namespace
}  // namespace tessarin::crdt
