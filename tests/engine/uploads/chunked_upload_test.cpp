// Chunked uploads: chunks in any order, sent again or missing; the commit's
// checks and limits; what a failed commit leaves; stale uploads.
#include "engine/uploads/chunked_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "engine/uploads/staging_index.hpp"
#include "engine/uploads/support.hpp"

namespace tessarin::engine::uploads::testing {
namespace {

struct ChunkedUploadTest : StoreTest {
  ChunkedUploads uploads{store, rt::system_clock()};

  Result<void> chunk(const std::string& id, std::string data, std::optional<std::uint64_t> seq) {
    return uploads.store_chunk({id, std::move(data), seq});
  }
  Result<CommittedUpload> commit(const std::string& id, const std::string& name) {
    return uploads.commit({id, name});
  }
  std::string error_of(const Result<CommittedUpload>& r) { return r ? "ok" : r.error().message(); }
  std::string error_of(const Result<void>& r) { return r ? "ok" : r.error().message(); }
  // The names in `dir` but `skip`.
  static std::vector<std::string> names_in(const std::filesystem::path& dir, std::string_view skip) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().filename() != skip) out.push_back(e.path().filename().string());
    return out;
  }
  std::vector<std::string> stored() { return names_in(store->primary(), "tmp"); }
  std::vector<std::string> temp_files() { return names_in(store->temp_dir(), "chunks"); }
  // Whether each listed chunk of the upload is kept decoded, in index order.
  std::vector<bool> forms_of(const std::string& id) {
    std::vector<bool> out;
    for (const auto& c : list_chunks(store->staging_dir() / id)) out.push_back(c.decoded);
    return out;
  }
};

TEST_F(ChunkedUploadTest, ChunksOutOfOrderAndSentAgainCommitByteForByte) {
  const auto bytes = random_bytes(200'001);
  const auto text = base64_of(bytes);
  // Pieces that do not end on a 4-character boundary, with line ends, and
  // whole quads as senders send them.
  for (const auto& [piece_chars, line_end] : {std::pair<std::size_t, std::string>{9'999, "\r\n"}, {60'000, ""}}) {
    SCOPED_TRACE(piece_chars);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += piece_chars)
      pieces.push_back(text.substr(at, piece_chars) + line_end);
    std::vector<std::size_t> order(pieces.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
    std::swap(order[1], order[std::min<std::size_t>(5, order.size() - 1)]);
    ASSERT_TRUE(chunk("abcdefghij", "garbage that a later chunk replaces", 3));
    for (auto i : order) ASSERT_TRUE(chunk("abcdefghij", pieces[i], i)) << i;
    ASSERT_TRUE(chunk("abcdefghij", pieces[2], 2));

    auto done = commit("abcdefghij", "../notes/Photo 1.png");
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->path, store->primary() / "abcdefgh-Photo_1.png");
    EXPECT_EQ(done->size, bytes.size());
    EXPECT_EQ(read_bytes(done->path), bytes);
    // The staging folder went with the commit; a second commit finds nothing.
    EXPECT_EQ(error_of(commit("abcdefghij", "x")), unknown_upload);
    EXPECT_TRUE(temp_files().empty());
  }
}

// A committed upload's chunks leave its id at once and the disk with the
// next chunk call; the id can start over meanwhile.
TEST_F(ChunkedUploadTest, ACommittedUploadsChunksAreGoneByTheNextChunk) {
  ASSERT_TRUE(chunk("first", "QUJD", 0));
  ASSERT_TRUE(chunk("first", "RA==", 1));
  ASSERT_TRUE(commit("first", "a.txt"));
  EXPECT_EQ(error_of(commit("first", "a.txt")), unknown_upload);
  ASSERT_TRUE(chunk("first", "RA==", 0));
  EXPECT_EQ(names_in(store->staging_dir(), ""), std::vector<std::string>{"first"});
  auto again = commit("first", "b.txt");
  ASSERT_TRUE(again);
  EXPECT_EQ(read_bytes(again->path), "D");
  ASSERT_TRUE(chunk("second", "QUJD", 0));
  EXPECT_EQ(names_in(store->staging_dir(), ""), std::vector<std::string>{"second"});
}

// Whole quads without padding or white space are kept as their bytes, any
// other chunk as its text; either way the joined text is what counts, also
// where a decoded chunk starts inside a quad of the whole text.
TEST_F(ChunkedUploadTest, ChunksOfWholeQuadsAreKeptDecoded) {
  const std::vector<std::pair<std::string, bool>> forms = {{"QUJD", true}, {"RA==", false}, {"QUJD\n", false},
                                                           {"QUJ", false},  {"QU*D", false}, {"", false}};
  for (std::size_t i = 0; i < forms.size(); ++i) ASSERT_TRUE(chunk("forms", forms[i].first, i));
  std::vector<bool> expected;
  for (const auto& [text, decoded] : forms) expected.push_back(decoded);
  EXPECT_EQ(forms_of("forms"), expected);
  std::vector<std::uint64_t> sizes;
  for (const auto& c : list_chunks(store->staging_dir() / "forms")) sizes.push_back(c.size);
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{4, 4, 5, 3, 4, 0}));

  const auto bytes = random_bytes(30'000);
  const auto text = base64_of(bytes);
  // 3 characters of text, then quads that straddle the text's own quads.
  ASSERT_TRUE(chunk("skew", text.substr(0, 3), 0));
  ASSERT_TRUE(chunk("skew", text.substr(3, 8'000), 1));
  ASSERT_TRUE(chunk("skew", text.substr(8'003, 4'000), 2));
  ASSERT_TRUE(chunk("skew", text.substr(12'003), 3));
  EXPECT_EQ(forms_of("skew"), (std::vector<bool>{false, true, true, false}));
  auto done = commit("skew", "skew.bin");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(read_bytes(done->path), bytes);
}

// A chunk sent again replaces the earlier one whatever the forms: one chunk
// per index at every step, of the form and size sent last.
TEST_F(ChunkedUploadTest, AChunkSentAgainMayChangeItsForm) {
  const auto folder = store->staging_dir() / "again";
  ASSERT_TRUE(chunk("again", "QUJD", 0));
  for (const auto& [text, decoded] : std::vector<std::pair<std::string, bool>>{
           {"WFla", true}, {"RA==", false}, {" REVG ", false}, {"REVG", true}}) {
    ASSERT_TRUE(chunk("again", text, 1));
    EXPECT_EQ(forms_of("again"), (std::vector<bool>{true, decoded})) << text;
    EXPECT_EQ(list_chunks(folder).back().size, text.size()) << text;
  }
  auto done = commit("again", "a.txt");
  ASSERT_TRUE(done);
  EXPECT_EQ(read_bytes(done->path), "ABCDEF");
}

// A restarted engine takes up what the one before left: its index, text
// chunks as earlier engines wrote them, and what a writer cut short leaves
// (a hidden file, bytes without their record, a record slot never filled, a
// torn record at the end).
TEST_F(ChunkedUploadTest, ARestartTakesUpAHalfUpload) {
  const auto bytes = random_bytes(100'000);
  const auto text = base64_of(bytes);
  const auto folder = store->staging_dir() / "half";
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size(); at += 12'000) pieces.push_back(text.substr(at, 12'000));
  write_bytes(folder / "0.b64", pieces[0] + "\r\n");
  {
    ChunkedUploads before{store, rt::system_clock()};
    for (std::size_t i = 1; i + 2 < pieces.size(); ++i) ASSERT_TRUE(before.store_chunk({"half", pieces[i], i}));
  }
  write_bytes(folder / ".tmpAbCdEf012345", "stray half chunk");
  {
    // Chunk 3's record was the third written.
    const auto index = read_bytes(folder / staged_index_name);
    auto damaged = index.substr(0, 2 * index_record_size) + std::string(index_record_size, '\0') +
                   index.substr(3 * index_record_size) + index.substr(0, index_record_size / 2);
    write_bytes(folder / staged_index_name, damaged);
    std::ofstream(folder / staged_data_name, std::ios::binary | std::ios::app) << "QUJDQUJD";
  }

  ChunkedUploads after{store, rt::system_clock()};
  // The size check counts what is there by its text.
  std::uint64_t listed = 0;
  for (const auto& c : list_chunks(folder)) listed += c.size;
  EXPECT_EQ(listed, text.size() - pieces[3].size() - pieces[pieces.size() - 2].size() - pieces.back().size() + 2);
  for (std::size_t i = pieces.size() - 2; i < pieces.size(); ++i) ASSERT_TRUE(after.store_chunk({"half", pieces[i], i}));
  EXPECT_EQ(error_of(after.commit({"half", "f.bin"})), missing_chunk);
  ASSERT_TRUE(after.store_chunk({"half", pieces[3], 3}));
  auto done = after.commit({"half", "f.bin"});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(read_bytes(done->path), bytes);
}

// A decoded chunk file that no engine can have written (its length is no
// whole number of quads' bytes) fails the commit, which publishes nothing.
TEST_F(ChunkedUploadTest, ADamagedDecodedChunkFailsTheCommit) {
  write_bytes(store->staging_dir() / "damaged" / "0.bin", "ABC");
  write_bytes(store->staging_dir() / "damaged" / "1.bin", "DE");
  EXPECT_THAT(error_of(commit("damaged", "f")), ::testing::StartsWith("io: "));
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(ChunkedUploadTest, ChunksWithoutIndexFollowTheHighest) {
  const std::string text = base64_of("hello, uploads!!");  // 24 characters
  ASSERT_TRUE(chunk("u1", text.substr(0, 8), std::nullopt));   // 0
  ASSERT_TRUE(chunk("u1", text.substr(8, 8), std::nullopt));   // 1
  ASSERT_TRUE(chunk("u1", text.substr(16), std::nullopt));     // 2
  auto done = commit("u1", "a.txt");
  ASSERT_TRUE(done);
  EXPECT_EQ(read_bytes(done->path), "hello, uploads!!");

  ASSERT_TRUE(chunk("u2", "QQ==", 5));
  ASSERT_TRUE(chunk("u2", "QQ==", std::nullopt));
  // What a writer cut short leaves, and other names, are not chunks.
  for (const auto* stray : {".7.tmpAbC", ".tmpXyZ", "8.b64.part", "notes.txt", "x9.b64"})
    write_bytes(store->staging_dir() / "u2" / stray, "QUJD");
  auto chunks = list_chunks(store->staging_dir() / "u2");
  std::vector<std::uint64_t> indexes;
  for (const auto& c : chunks) indexes.push_back(c.index);
  EXPECT_THAT(indexes, ::testing::UnorderedElementsAre(5, 6));
}

TEST_F(ChunkedUploadTest, AMissingChunkKeepsTheUploadForTheSender) {
  struct Row {
    std::vector<std::uint64_t> sent;
    std::uint64_t then;
  };
  const std::string text = base64_of("0123456789ab");  // 16 characters, 4 pieces
  for (const auto& row : std::vector<Row>{{{0, 1, 3}, 2}, {{1, 2, 3}, 0}}) {
    for (auto i : row.sent) ASSERT_TRUE(chunk("gap", text.substr(i * 4, 4), i));
    EXPECT_EQ(error_of(commit("gap", "f.bin")), missing_chunk);
    EXPECT_TRUE(stored().empty());
    ASSERT_TRUE(chunk("gap", text.substr(row.then * 4, 4), row.then));
    auto done = commit("gap", "f.bin");
    ASSERT_TRUE(done);
    EXPECT_EQ(read_bytes(done->path), "0123456789ab");
    std::filesystem::remove(done->path);
  }
}

TEST_F(ChunkedUploadTest, RefusalsAndTheirTexts) {
  EXPECT_EQ(error_of(commit("never-sent", "a")), unknown_upload);
  for (const auto* id : {"", "../up", "a/b", "a b", ".."})
    EXPECT_EQ(error_of(chunk(id, "QQ==", 0)), invalid_upload_id) << id;
  EXPECT_EQ(error_of(commit("../up", "a")), invalid_upload_id);
  EXPECT_EQ(error_of(chunk("idx", "QQ==", largest_chunk_index + 1)), invalid_chunk_index);
  EXPECT_TRUE(chunk("idx", "QQ==", largest_chunk_index));
  EXPECT_FALSE(std::filesystem::exists(dir / "up"));
}

TEST_F(ChunkedUploadTest, BadBase64FailsTheCommitAndKeepsTheChunks) {
  struct Row {
    std::vector<std::string> chunks;
    std::string error;
  };
  for (const auto& row : std::vector<Row>{
           {{"QUJD", "RA=="}, "ok"},
           {{" QUJD\n", "\tRA==  "}, "ok"},
           {{"QU JD"}, "upload is not valid base64: Invalid symbol 32, offset 2."},
           {{"QUJD", "R"}, "upload is not valid base64: Invalid input length"},
           {{"QQ==", "QUJD"}, "upload is not valid base64: Invalid symbol 81, offset 4."},
           {{"QUJ*"}, "upload is not valid base64: Invalid symbol 42, offset 3."},
           // Whole quads that only the decoder looks into.
           {{"QUJDRA==QUJD"}, "upload is not valid base64: Invalid symbol 81, offset 8."},
           {{"QUJD", "QU\nJDQUJD"}, "upload is not valid base64: Invalid symbol 10, offset 6."},
           {{"QU\x80" "DQUJD"}, "upload is not valid base64: Invalid symbol 128, offset 2."},
           {{"QUJ", "DRA", "=="}, "ok"},
       }) {
    for (std::size_t i = 0; i < row.chunks.size(); ++i) ASSERT_TRUE(chunk("b64", row.chunks[i], i));
    auto done = commit("b64", "f");
    EXPECT_EQ(error_of(done), row.error) << row.chunks[0];
    if (!done) {
      EXPECT_EQ(list_chunks(store->staging_dir() / "b64").size(), row.chunks.size());
      EXPECT_TRUE(stored().empty());
      EXPECT_TRUE(temp_files().empty());
      std::filesystem::remove_all(store->staging_dir() / "b64");
    } else {
      EXPECT_EQ(read_bytes(done->path), "ABCD");
      std::filesystem::remove(done->path);
    }
  }
}

TEST_F(ChunkedUploadTest, SizeLimits) {
  // The largest file the chunk check lets through, in 60000-character chunks.
  const std::string text = base64_of(std::string(largest_upload_bytes - 2, 'z'));
  std::uint64_t seq = 0;
  for (std::size_t at = 0; at < text.size(); at += 60'000) ASSERT_TRUE(chunk("big", text.substr(at, 60'000), seq++));
  auto done = commit("big", "big.bin");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->size, largest_upload_bytes - 2);

  // The base64 of exactly the limit is already refused chunk by chunk, and
  // the upload is gone.
  const std::string exact = base64_of(std::string(largest_upload_bytes, 'z'));
  ASSERT_TRUE(chunk("exact", exact.substr(0, exact.size() - 4), 0));
  EXPECT_EQ(error_of(chunk("exact", exact.substr(exact.size() - 4), 1)), upload_too_large);
  EXPECT_EQ(error_of(commit("exact", "x")), unknown_upload);

  // Chunks written side by side may pass the chunk check together; the
  // commit refuses the whole, not a truncated file.
  const std::string over = base64_of(std::string(largest_upload_bytes + 1, 'y'));
  const auto folder = store->staging_dir() / "over";
  write_bytes(folder / "0.b64", over.substr(0, 44'000'000));
  write_bytes(folder / "1.b64", over.substr(44'000'000));
  EXPECT_EQ(error_of(commit("over", "over.bin")), upload_too_large);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(std::filesystem::exists(store->primary() / "over-over.bin"));
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(ChunkedUploadTest, StaleUploadsGoWithTheNextChunk) {
  ASSERT_TRUE(chunk("old", "QQ==", 0));
  ASSERT_TRUE(chunk("recent", "QQ==", 0));
  auto age = [](const std::filesystem::path& p, std::chrono::seconds by) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= by.count();
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  for (const auto* id : {"old", "recent"}) {
    const auto by = std::chrono::seconds(std::string_view(id) == "old" ? 601 : 590);
    for (const auto& e : std::filesystem::directory_iterator(store->staging_dir() / id)) age(e.path(), by);
    age(store->staging_dir() / id, by);
  }
  ASSERT_TRUE(chunk("other", "QQ==", 0));
  EXPECT_EQ(error_of(commit("old", "a")), unknown_upload);
  EXPECT_TRUE(commit("recent", "a"));
}

}  // namespace
}  // namespace tessarin::engine::uploads::testing
