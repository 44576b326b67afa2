// The staging folder of an upload: its data file and index after crashes,
// chunks sent again, out of order or in the other form, folders of earlier
// engines, the commit that publishes the data file itself and the one that
// copies, and the open files kept between chunk calls.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "engine/uploads/chunked_upload.hpp"
#include "engine/uploads/staging_index.hpp"
#include "engine/uploads/support.hpp"

namespace tessarin::engine::uploads::testing {
namespace {

struct StagedUploadTest : StoreTest {
  std::unique_ptr<ChunkedUploads> uploads = std::make_unique<ChunkedUploads>(store, rt::system_clock());

  std::filesystem::path folder(const std::string& id) const { return store->staging_dir() / id; }
  // A new engine on the same store, as after a crash.
  void restart() { uploads = std::make_unique<ChunkedUploads>(store, rt::system_clock()); }
  void send(const std::string& id, const std::vector<std::string>& pieces) {
    for (std::size_t i = 0; i < pieces.size(); ++i) ASSERT_TRUE(uploads->store_chunk({id, pieces[i], i})) << i;
  }
  // The stored bytes, or "error: " and the error's text.
  std::string committed(const std::string& id) {
    auto done = uploads->commit({id, "f.bin"});
    if (!done) return "error: " + done.error().message();
    return read_bytes(done->path);
  }
  // Short enough to read in a failure.
  static std::string shown(const std::string& result) {
    return result.starts_with("error: ") ? result : std::to_string(result.size()) + " bytes";
  }
  static std::vector<std::string> cut(const std::string& text, std::size_t each) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size(); at += each) out.push_back(text.substr(at, each));
    return out;
  }
  static ino_t inode(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

// What a crash may leave in the two files: none of it is taken as a chunk,
// and the sender's next chunk and commit go on from there.
TEST_F(StagedUploadTest, CrashLeftoversAreNeverTakenAsChunks) {
  const auto bytes = random_bytes(9'000);
  const auto pieces = cut(base64_of(bytes), 4'000);  // 3 chunks
  struct Row {
    std::string name;
    std::function<void(const std::filesystem::path&)> damage;
    std::string commit;  // before the chunks are sent again: the bytes, or "error: " and the text
  };
  const auto append = [](const std::filesystem::path& file, std::string_view tail) {
    std::ofstream(file, std::ios::binary | std::ios::app) << tail;
  };
  const auto record_of = [](std::uint64_t index, std::uint64_t offset, std::uint64_t length) {
    const auto r = encode_record({index, offset, length, true});
    return std::string(r.data(), r.size());
  };
  const std::vector<Row> rows = {
      {"bytes of a chunk whose record never came",
       [&](const auto& f) { append(f / staged_data_name, std::string(3'000, 'x')); }, bytes},
      {"half a record at the end of the index",
       [&](const auto& f) { append(f / staged_index_name, record_of(1, 0, 3).substr(0, 20)); }, bytes},
      {"a record whose bytes never reached the data file",
       [&](const auto& f) { append(f / staged_index_name, record_of(1, 1'000'000, 3'000)); }, bytes},
      {"a record with a changed byte",
       [&](const auto& f) {
         auto index = read_bytes(f / staged_index_name);
         auto forged = record_of(1, 0, 3);
         forged[16] ^= 0x10;
         write_bytes(f / staged_index_name, index + forged);
       },
       bytes},
      {"a record slot never filled (chunk 1's), with later records after it",
       [&](const auto& f) {
         auto index = read_bytes(f / staged_index_name);
         index.replace(index_record_size, index_record_size, index_record_size, '\0');
         write_bytes(f / staged_index_name, index);
       },
       "error: " + std::string(missing_chunk)},
      // The last chunks' loss is no gap: what is left is whole chunks.
      {"a data file cut short inside chunk 1 after its records",
       [&](const auto& f) { std::filesystem::resize_file(f / staged_data_name, 4'000); }, bytes.substr(0, 3'000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    send("crash", pieces);
    row.damage(folder("crash"));
    restart();
    const auto first = committed("crash");
    EXPECT_TRUE(first == row.commit) << shown(first);
    if (row.commit.starts_with("error: ")) {
      send("crash", pieces);
      const auto again = committed("crash");
      EXPECT_TRUE(again == bytes) << shown(again);
    }
    EXPECT_FALSE(std::filesystem::exists(folder("crash")));
  }
}

// Decoded chunks that end up back to back in index order are published as
// the data file itself (the stored file is that file); any other upload is
// copied chunk by chunk. The bytes are the file's either way.
TEST_F(StagedUploadTest, TheCommitPublishesTheDataFileOnlyWhenItIsTheFile) {
  const auto bytes = random_bytes(10'000);
  const auto text = base64_of(bytes);
  const auto pieces = cut(text, 2'400);  // the last one shorter, with padding
  const auto quads = cut(text.substr(0, 12'000), 2'400);  // no padding anywhere
  struct Send {
    std::uint64_t index;
    std::string text;
  };
  struct Row {
    std::string name;
    std::vector<Send> sends;
    std::string file;
    bool in_place;
  };
  auto in_order = [](const std::vector<std::string>& p) {
    std::vector<Send> out;
    for (std::size_t i = 0; i < p.size(); ++i) out.push_back({i, p[i]});
    return out;
  };
  auto reversed = in_order(quads);
  std::reverse(reversed.begin(), reversed.end());
  auto with = [&](std::vector<Send> sends, std::vector<Send> more) {
    sends.insert(sends.end(), more.begin(), more.end());
    return sends;
  };
  const auto file = bytes.substr(0, 9'000);
  const std::vector<Row> rows = {
      {"decoded, in order", in_order(quads), file, true},
      {"decoded, out of order", reversed, file, true},
      {"padding in the last chunk", in_order(pieces), bytes, false},
      {"a chunk sent twice", with(in_order(quads), {{2, quads[2]}}), file, false},
      {"sent again as text", with(in_order(quads), {{1, quads[1] + "\n"}}), file, false},
      {"text first, then decoded", with({{1, " " + quads[1]}}, in_order(quads)), file, false},
      {"a stale chunk replaced", with({{3, "QUJD"}}, in_order(quads)), file, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& s : row.sends) ASSERT_TRUE(uploads->store_chunk({"place", s.text, s.index}));
    const auto staged = inode(folder("place") / staged_data_name);
    auto done = uploads->commit({"place", "f.bin"});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(read_bytes(done->path) == row.file);
    EXPECT_EQ(done->size, row.file.size());
    EXPECT_EQ(inode(done->path) == staged, row.in_place);
    EXPECT_FALSE(std::filesystem::exists(folder("place")));
  }
}

// A chunk sent again and again takes turns between two places, so the data
// file does not grow with every copy; the copy being replaced is never the
// one the index names, so spoiling it (a write cut short) loses nothing.
TEST_F(StagedUploadTest, AChunkSentAgainAndAgainDoesNotGrowTheDataFile) {
  const auto bytes = random_bytes(6'000);
  const auto pieces = cut(base64_of(bytes), 2'000);  // 4 chunks of 1500 bytes
  send("again", pieces);
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(uploads->store_chunk({"again", pieces[1], 1}));
    ASSERT_TRUE(uploads->store_chunk({"again", " " + pieces[2] + "\n", 2}));
  }
  const auto data = folder("again") / staged_data_name;
  EXPECT_LE(std::filesystem::file_size(data), 6'000u + 2 * (1'500 + 2'002));
  // The place of the copy before the last one of each index, garbled.
  const auto index = read_bytes(folder("again") / staged_index_name);
  std::map<std::uint64_t, std::vector<IndexRecord>> by_index;
  for (std::size_t at = 0; at + index_record_size <= index.size(); at += index_record_size)
    if (auto r = decode_record(std::string_view(index).substr(at, index_record_size))) by_index[r->index].push_back(*r);
  for (const std::uint64_t i : {1, 2}) {
    const auto& copies = by_index[i];
    ASSERT_GE(copies.size(), 2u);
    const auto& before_last = copies[copies.size() - 2];
    ASSERT_NE(before_last.offset, copies.back().offset);
    std::fstream file(data, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(before_last.offset));
    file << std::string(before_last.length, '#');
  }
  restart();
  const auto done = committed("again");
  EXPECT_TRUE(done == bytes) << shown(done);
}

// Folders an earlier engine left, one file per chunk, commit as before, also
// once this engine has added chunks; its record of an index wins over an
// earlier engine's file of that index.
TEST_F(StagedUploadTest, FoldersOfEarlierEnginesStillCommit) {
  const auto bytes = random_bytes(6'000);
  const auto pieces = cut(base64_of(bytes), 2'000);  // 4 chunks
  for (const auto& [name, legacy] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"text chunks", {"0.b64", "1.b64", "2.b64", "3.b64"}},
           {"both forms", {"0.bin", "1.b64", "2.bin", "3.b64"}},
           {"some chunks", {"0.b64", "2.bin"}}}) {
    SCOPED_TRACE(name);
    for (const auto& file : legacy) {
      const auto i = static_cast<std::size_t>(file[0] - '0');
      write_bytes(folder("legacy") / file, file.ends_with(".bin") ? decode64(pieces[i]) : pieces[i] + "\r\n");
    }
    // A file of an index this engine sends again is replaced by its record.
    write_bytes(folder("legacy") / "3.b64", "garbage");
    restart();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const bool left = std::any_of(legacy.begin(), legacy.end(), [&](const auto& f) { return f[0] - '0' == int(i); });
      if (!left || i == 3) {
        ASSERT_TRUE(uploads->store_chunk({"legacy", pieces[i], i}));
      }
    }
    EXPECT_EQ(list_chunks(folder("legacy")).size(), pieces.size());
    const auto done = committed("legacy");
    EXPECT_TRUE(done == bytes) << shown(done);
  }
}

// A commit gone stale with the last data file published but the folder not
// yet set aside leaves records that name the published file: a new data
// file never gives them its bytes.
TEST_F(StagedUploadTest, RecordsOfAPublishedDataFileNameNothingInTheNextOne) {
  const auto first = cut(base64_of(random_bytes(3'000, 1)), 1'000);
  send("again", first);
  std::filesystem::rename(folder("again") / staged_data_name, dir / "published");
  restart();
  const auto second = random_bytes(30'000, 2);
  ASSERT_TRUE(uploads->store_chunk({"again", base64_of(second), 0}));
  const auto done = committed("again");
  EXPECT_TRUE(done == second) << shown(done);
}

// The files of an upload stay open between its chunks, for a bounded number
// of uploads; a commit, a removal, going stale or a folder removed from
// under them closes them, and a chunk after that opens them again.
TEST_F(StagedUploadTest, OpenFilesAreBoundedAndClosedWhenTheUploadEnds) {
  const std::string piece = base64_of("abcdef");
  const std::size_t many = open_upload_limit + 5;
  const auto id_of = [](std::size_t u) { return std::string("upload-").append(std::to_string(u)); };
  for (std::size_t u = 0; u < many; ++u) {
    ASSERT_TRUE(uploads->store_chunk({id_of(u), piece, 0}));
    EXPECT_LE(uploads->open_uploads(), open_upload_limit);
  }
  EXPECT_EQ(uploads->open_uploads(), open_upload_limit);
  // Closed or not, every upload takes more chunks and commits.
  for (std::size_t u = 0; u < many; ++u) {
    const auto id = id_of(u);
    ASSERT_TRUE(uploads->store_chunk({id, piece, 1}));
    EXPECT_EQ(committed(id), "abcdefabcdef");
  }
  EXPECT_EQ(uploads->open_uploads(), 0u);

  ASSERT_TRUE(uploads->store_chunk({"gone", piece, 0}));
  std::filesystem::remove_all(folder("gone"));
  ASSERT_TRUE(uploads->store_chunk({"gone", piece, 1}));
  EXPECT_EQ(committed("gone"), "error: " + std::string(missing_chunk));
  ASSERT_TRUE(uploads->store_chunk({"gone", piece, 0}));
  EXPECT_EQ(committed("gone"), "abcdefabcdef");

  ASSERT_TRUE(uploads->store_chunk({"big", piece, 0}));
  EXPECT_EQ(uploads->open_uploads(), 1u);
  EXPECT_FALSE(uploads->store_chunk({"big", std::string(largest_upload_bytes / 3 * 4 + 4, 'A'), 1}));
  EXPECT_EQ(uploads->open_uploads(), 0u);

  ASSERT_TRUE(uploads->store_chunk({"stale", piece, 0}));
  struct timespec old[2];
  ::clock_gettime(CLOCK_REALTIME, &old[0]);
  old[0].tv_sec -= 601;
  old[1] = old[0];
  for (const auto& e : std::filesystem::directory_iterator(folder("stale")))
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), old, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, folder("stale").c_str(), old, 0), 0);
  uploads->prune_stale();
  EXPECT_EQ(uploads->open_uploads(), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder("stale")));
}

}  // namespace
}  // namespace tessarin::engine::uploads::testing
