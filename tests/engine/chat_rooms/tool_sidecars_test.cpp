// Blob references and addresses of tool sidecars, and `FetchToolBlob`
// without a sync service.
#include <gtest/gtest.h>

#include "base/runtime/task.hpp"
#include "engine/chat_rooms/tool_sidecars.hpp"

namespace tessarin::engine::chat_rooms {
namespace {

TEST(ToolSidecars, BlobReferences) {
  const std::string ns128(128, 'n');
  const std::string name200(200, 'x');
  struct Case {
    std::string ref;
    bool valid;
  };
  const Case cases[] = {
      {"c/t", true},
      {"chat-1/tool.diff", true},
      {ns128 + "/" + name200, true},
      {ns128 + "n/x", false},
      {"c/" + name200 + "x", false},
      {"no-slash", false},
      {"/name", false},
      {"ns/", false},
      {"ns/a/b", false},
      {"ns/a b", false},
      {"n s/ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_blob_ref(c.ref), c.valid) << c.ref;
  EXPECT_EQ(blob_url("http://h:1//", "c1", "a:b#c~d-e.f_g"), "http://h:1/blob/c1/a%3Ab%23c~d-e.f_g");
}

TEST(ToolSidecars, FetchWithoutASyncServiceSaysOffline) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  SidecarClient offline;
  auto bad = rt::block_on(runtime, offline.fetch("bad ref"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad blob ref: bad ref");
  auto off = rt::block_on(runtime, offline.fetch("c/t"));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "offline: no edge configured");
}

}  // namespace
}  // namespace tessarin::engine::chat_rooms
