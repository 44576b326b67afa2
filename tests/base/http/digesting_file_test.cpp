// A response streamed to a file with its digest, over the real client and a
// loopback server: the bytes on disk, the digest, and a write that fails.
#include "base/http/digesting_file.hpp"

#include <gtest/gtest.h>

#include "base/bytes/sha256.hpp"
#include "base/http/client.hpp"
#include "base/runtime/task.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::http {
namespace {

TEST(DigestingFile, StreamsTheBodyToDiskWithItsDigest) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  test::FakeHttpServer server;
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + i / 7);
  server.set("/big", test::FakeHttpServer::Reply{200, {}, body, true});
  test::TempDir dir;
  auto file = DigestingFile::create(dir / "big.partial");
  ASSERT_TRUE(file);
  Client client(runtime.executor(), ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
  Request r;
  r.url = server.base() + "/big";
  r.sink = (*file)->sink();
  auto got = rt::block_on(runtime, client.request(std::move(r)));
  ASSERT_TRUE(got) << got.error().message();
  auto digest = (*file)->finish();
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, bytes::sha256_hex(body));
  EXPECT_EQ(test::read_file(dir / "big.partial"), body);
  client.shutdown();

  auto nowhere = DigestingFile::create(dir / "missing" / "x");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "creating " + (dir / "missing" / "x").string());
}

TEST(DigestingFile, AFailedWriteEndsTheRequestAndIsKept) {
  // /dev/full refuses every write with ENOSPC.
  auto file = DigestingFile::create("/dev/full");
  ASSERT_TRUE(file);
  auto sink = (*file)->sink();
  auto taken = sink("some bytes");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "writing download");
  ASSERT_TRUE((*file)->write_failure());
  EXPECT_EQ((*file)->write_failure()->code(), std::errc::no_space_on_device);
}

}  // namespace
}  // namespace tessarin::http
