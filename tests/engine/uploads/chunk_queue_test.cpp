// Chunks through the queue the UploadChunk arm uses, on a real runtime with
// its blocking pool: many calls in flight for several uploads at once, each
// answered with its own result, and the files byte for byte.
#include "engine/uploads/chunk_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "engine/uploads/support.hpp"

namespace tessarin::engine::uploads::testing {
namespace {

struct ChunkQueueTest : StoreTest {
  std::shared_ptr<ChunkedUploads> uploads = std::make_shared<ChunkedUploads>(store, rt::system_clock());
  std::shared_ptr<ChunkQueue> queue = std::make_shared<ChunkQueue>(uploads);
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4, .blocking_threads = 8}};

  // Sends every chunk at once and gives each call's answer, in `chunks`'
  // order: "ok" or the error's text.
  std::string error_of_commit(const std::string& id) {
    auto done = uploads->commit({id, "f.bin"});
    return done ? "committed" : done.error().message();
  }

  std::vector<std::string> send_all(std::vector<api::UploadChunkParams> chunks) {
    auto all = [&]() -> rt::Awaitable<std::vector<std::string>> {
      std::vector<rt::JoinHandle<Result<void>>> calls;
      for (auto& chunk : chunks) calls.push_back(rt::spawn(runtime.executor(), queue->store(std::move(chunk))));
      std::vector<std::string> out;
      for (auto& call : calls) {
        auto answer = co_await call.join();
        out.push_back(answer ? "ok" : answer.error().message());
      }
      co_return out;
    };
    auto out = rt::block_on(runtime, all());
    EXPECT_TRUE(out);
    return out ? *out : std::vector<std::string>{};
  }
};

TEST_F(ChunkQueueTest, ManyChunksInFlightEachGetTheirOwnAnswer) {
  const std::vector<std::string> ids = {"first", "second", "third"};
  std::vector<std::string> files;
  std::vector<api::UploadChunkParams> chunks;
  std::vector<std::string> expected;
  for (std::size_t u = 0; u < ids.size(); ++u) {
    files.push_back(random_bytes(90'001 + u, static_cast<unsigned>(u)));
    const auto text = base64_of(files.back());
    std::uint64_t seq = 0;
    for (std::size_t at = 0; at < text.size(); at += 4'000) {
      chunks.push_back({ids[u], text.substr(at, 4'000), seq++});
      expected.push_back("ok");
    }
  }
  // Last chunks first, the uploads interleaved, and calls that fail among them.
  std::reverse(chunks.begin(), chunks.end());
  std::rotate(chunks.begin(), chunks.begin() + 7, chunks.end());
  for (std::size_t at : {3, 40, 41}) {
    chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(at), {"../escape", "QUJD", 0});
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), std::string(invalid_upload_id));
  }
  chunks.insert(chunks.begin() + 20, {"first", "QUJD", largest_chunk_index + 1});
  expected.insert(expected.begin() + 20, std::string(invalid_chunk_index));

  EXPECT_EQ(send_all(std::move(chunks)), expected);
  for (std::size_t u = 0; u < ids.size(); ++u) {
    auto done = uploads->commit({ids[u], "f.bin"});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(read_bytes(done->path), files[u]) << ids[u];
  }
}

// A call that finds the writers busy waits its turn, and the queue is
// usable again after a burst.
TEST_F(ChunkQueueTest, BurstsOneAfterAnother) {
  const auto bytes = random_bytes(30'000);
  const auto text = base64_of(bytes);
  for (int round = 0; round < 3; ++round) {
    const std::string id = "burst-" + std::to_string(round);
    std::vector<api::UploadChunkParams> chunks;
    std::uint64_t seq = 0;
    for (std::size_t at = 0; at < text.size(); at += 400) chunks.push_back({id, text.substr(at, 400), seq++});
    const auto answers = send_all(std::move(chunks));
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "ok"), static_cast<long>(answers.size()));
    auto done = uploads->commit({id, "f.bin"});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(read_bytes(done->path), bytes);
  }
}

// Every chunk of one upload in flight twice at once, once in each form:
// whichever copy lands last, each index holds one whole chunk.
TEST_F(ChunkQueueTest, CopiesOfOneChunkInFlightTogetherLeaveOneChunk) {
  const auto bytes = random_bytes(60'000);
  const auto text = base64_of(bytes);
  std::vector<api::UploadChunkParams> chunks;
  std::uint64_t seq = 0;
  for (std::size_t at = 0; at < text.size(); at += 2'000, ++seq) {
    chunks.push_back({"twice", text.substr(at, 2'000), seq});
    chunks.push_back({"twice", text.substr(at, 2'000) + "\n", seq});
  }
  const auto answers = send_all(std::move(chunks));
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "ok"), static_cast<long>(answers.size()));
  EXPECT_EQ(list_chunks(store->staging_dir() / "twice").size(), seq);
  auto done = uploads->commit({"twice", "f.bin"});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(read_bytes(done->path) == bytes);
}

// The queue's writers still clear away uploads gone stale (their first
// batch looks), and the chunks that come while they are busy are answered
// by the same writers.
TEST_F(ChunkQueueTest, WritersRemoveStaleUploadsAndAnswerLaterChunks) {
  ASSERT_TRUE(uploads->store_chunk({"stale", base64_of("old bytes"), 0}));
  struct timespec old[2];
  ::clock_gettime(CLOCK_REALTIME, &old[0]);
  old[0].tv_sec -= stale_upload_age.count() + 1;
  old[1] = old[0];
  const auto stale = store->staging_dir() / "stale";
  for (const auto& e : std::filesystem::directory_iterator(stale)) ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), old, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);

  const auto bytes = random_bytes(200'000, 3);
  const auto text = base64_of(bytes);
  std::vector<api::UploadChunkParams> chunks;
  std::uint64_t seq = 0;
  for (std::size_t at = 0; at < text.size(); at += 1'000) chunks.push_back({"fresh", text.substr(at, 1'000), seq++});
  const auto answers = send_all(std::move(chunks));
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "ok"), static_cast<long>(answers.size()));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(error_of_commit("stale"), unknown_upload);
  auto done = uploads->commit({"fresh", "f.bin"});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(read_bytes(done->path), bytes);
}

}  // namespace
}  // namespace tessarin::engine::uploads::testing
