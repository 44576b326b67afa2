// Reading attachments back in chunks: the ranges, the types, the sizes,
// and every path that must not lead outside the roots.
#include "engine/uploads/attachment_read.hpp"

#include "engine/uploads/chunked_upload.hpp"
#include "engine/uploads/support.hpp"

namespace tessarin::engine::uploads::testing {
namespace {

// Checks which paths read_attachment_chunk_blocking serves, and what each chunk says about its
// type, position and end. The fixture sets up the store's primary folder, a chat folder that read
// passes as the only chat root, and an outside folder that is never passed as one. Most tests put
// files in these places and read them through read or error_of. The root filtering test calls the
// function directly, because read would replace the roots it wants to try.
struct AttachmentReadTest : StoreTest {
  std::filesystem::path chat = dir / "chat";
  std::filesystem::path outside = dir / "outside";
  AttachmentReadTest() {
    std::filesystem::create_directories(store->primary());
    std::filesystem::create_directories(chat);
    std::filesystem::create_directories(outside);
  }
  Result<api::AttachmentChunk> read(const std::string& path, std::uint64_t offset = 0) {
    return read_attachment_chunk_blocking(path, offset, *store, {chat});
  }
  // Gives success and refusal as one comparable string, so a path served by mistake fails its row
  // with the type it was served as.
  std::string error_of(const std::string& path) {
    auto r = read(path);
    return r ? "read " + r->mime_type : r.error().message();
  }
};

TEST_F(AttachmentReadTest, ChunksOfAFile) {
  const auto bytes = random_bytes(100'000);
  write_bytes(chat / "pic.png", bytes);
  struct Row {
    std::uint64_t offset;
    std::size_t length;
    std::uint64_t next;
    bool done;
  };
  // Chunks hold at most 45,000 bytes, which is 60,000 base64 characters without padding. The third
  // row takes the remaining 10,000 bytes and is already done. An offset of 5,000,000 is no error:
  // it gives an empty, done chunk whose next offset falls back to the file size, 100,000.
  for (const auto& row : std::vector<Row>{{0, 45'000, 45'000, false},
                                          {45'000, 45'000, 90'000, false},
                                          {90'000, 10'000, 100'000, true},
                                          {100'000, 0, 100'000, true},
                                          {5'000'000, 0, 100'000, true}}) {
    auto chunk = read((chat / "pic.png").string(), row.offset);
    ASSERT_TRUE(chunk) << chunk.error().message();
    EXPECT_EQ(chunk->name, "pic.png");
    EXPECT_EQ(chunk->mime_type, "image/png");
    // The offset is clamped because substr throws when it starts past the end; starting exactly at
    // the end gives an empty string.
    EXPECT_EQ(decode64(chunk->data), bytes.substr(std::min<std::uint64_t>(row.offset, bytes.size()), row.length));
    EXPECT_EQ(chunk->next_offset, row.next);
    EXPECT_EQ(chunk->done, row.done) << row.offset;
  }
  write_bytes(chat / "empty.gif", "");
  auto empty = read((chat / "empty.gif").string(), 7);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data, "");
  EXPECT_EQ(empty->next_offset, 0u);
  EXPECT_TRUE(empty->done);
}

TEST_F(AttachmentReadTest, TypesAndSizes) {
  write_bytes(chat / "doc.pdf", "%PDF");
  write_bytes(store->primary() / "doc.pdf", "%PDF");
  write_bytes(chat / "photo.JPG", "jpg");
  // The limit is inclusive: a file of exactly this size is served, and one byte more is refused.
  write_sized(store->primary() / "limit.bin", "x", largest_attachment_bytes);
  write_sized(store->primary() / "over.bin", "x", largest_attachment_bytes + 1);
  std::filesystem::create_directories(chat / "folder.png");
  struct Row {
    std::filesystem::path path;
    std::string outcome;
  };
  // The same PDF is refused from the chat folder, which serves images only, but read from the
  // store as plain bytes. The three bytes in photo.JPG are no real JPEG, so the type comes from
  // the extension, whatever its case.
  for (const auto& row : std::vector<Row>{
           {chat / "doc.pdf", std::string(not_an_image)},
           {store->primary() / "doc.pdf", "read application/octet-stream"},
           {chat / "photo.JPG", "read image/jpeg"},
           {store->primary() / "limit.bin", "read application/octet-stream"},
           {store->primary() / "over.bin", std::string(attachment_too_large)},
           {chat / "folder.png", std::string(not_a_file)},
       })
    EXPECT_EQ(error_of(row.path.string()), row.outcome) << row.path;
  // A missing file gets the same answer as a path outside the roots, so the reply does not tell
  // the two apart.
  EXPECT_EQ(error_of((chat / "missing.png").string()), outside_upload_cache);
}

TEST_F(AttachmentReadTest, PathsThatLeadOutsideAreRefused) {
  write_bytes(outside / "secret.png", "secret");
  write_bytes(chat / "ok.png", "ok");
  std::filesystem::create_symlink(outside / "secret.png", chat / "link.png");
  // Here the link is a folder in the middle of the path, so checking only the last component would
  // miss it.
  std::filesystem::create_symlink(outside, store->primary() / "dirlink");
  write_bytes(store->temp_dir() / "chunks" / "u1" / "0.b64", "QQ==");
  write_bytes(store->temp_dir() / "half.png", "half");
  // The relative path is refused although chat holds an ok.png, and so are the roots themselves,
  // staged chunks and files in the temp folder.
  for (const auto& path : std::vector<std::string>{
           "chat/ok.png",
           (chat / ".." / "outside" / "secret.png").string(),
           (chat / "link.png").string(),
           (store->primary() / "dirlink" / "secret.png").string(),
           (store->temp_dir() / "chunks" / "u1" / "0.b64").string(),
           (store->temp_dir() / "half.png").string(),
           chat.string(),
           store->primary().string(),
           "pending://nothere/a.png",
           "pending://",
           "pending://../../outside/secret.png",
       })
    EXPECT_EQ(error_of(path), outside_upload_cache) << path;
}

TEST_F(AttachmentReadTest, ChatFoldersAtOrAboveHomeServeNothing) {
  const auto home = dir / "home" / "me";
  write_bytes(home / "Pictures" / "private.png", "private");
  // The filesystem root, home, its parent and the empty string are dropped; chat stays because it
  // lies beside home, not above it.
  const auto roots = chat_image_roots({"/", home.string(), (dir / "home").string(), chat.string(), ""}, home);
  EXPECT_THAT(roots, ::testing::ElementsAre(chat));
  auto r = read_attachment_chunk_blocking((home / "Pictures" / "private.png").string(), 0, *store, roots);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), outside_upload_cache);
}

TEST_F(AttachmentReadTest, APendingReferenceReadsTheCommittedUpload) {
  ChunkedUploads uploads(store, rt::system_clock());
  ASSERT_TRUE(uploads.store_chunk({"0123456789abcdef", base64_of("pixels"), 0}));
  // The chunk is already staged, but a reference resolves only once its upload is committed.
  EXPECT_EQ(error_of("pending://0123456789abcdef/a b.png"), outside_upload_cache);
  ASSERT_TRUE(uploads.commit({"0123456789abcdef", "a b.png"}));
  auto chunk = read("pending://0123456789abcdef/a b.png");
  ASSERT_TRUE(chunk) << chunk.error().message();
  // The name is the stored file's, not the reference's: the first eight characters of the id, a
  // dash, and the name with its space replaced.
  EXPECT_EQ(chunk->name, "01234567-a_b.png");
  EXPECT_EQ(decode64(chunk->data), "pixels");
  EXPECT_TRUE(chunk->done);
}

TEST_F(AttachmentReadTest, ExtraRootsServeAnyType) {
  const auto legacy = dir / "legacy";
  write_bytes(legacy / "old.txt", "old");
  EXPECT_EQ(error_of((legacy / "old.txt").string()), outside_upload_cache);
  store->add_root(legacy);
  // Another spelling of the same folder must not add a second root.
  store->add_root(legacy / ".");
  EXPECT_EQ(store->extra_roots().size(), 1u);
  EXPECT_EQ(error_of((legacy / "old.txt").string()), "read application/octet-stream");
}

}  // namespace
}  // namespace tessarin::engine::uploads::testing
