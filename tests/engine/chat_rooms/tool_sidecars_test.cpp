// Blob references and addresses of tool sidecars, and `FetchToolBlob`
// without a sync service.
#include <gtest/gtest.h>

#include "base/http/client.hpp"
#include "base/runtime/task.hpp"
#include "engine/chat_rooms/tool_sidecars.hpp"
#include "support/fake_http_server.hpp"
#include "support/fixed_tokens.hpp"

namespace tessarin::engine::chat_rooms {
namespace {

TEST(ToolSidecars, BlobReferences) {
  // 128 and 200 are the longest namespace and name accepted: the pair at both limits passes below,
  // and one more character on either side fails.
  const std::string ns128(128, 'n');
  const std::string name200(200, 'x');
  struct Case {
    std::string ref;
    bool valid;
  };
  // The two halves follow different rules. A name may hold '.', ':', '#' and '~', which is why
  // "ns/.." is valid, while a dot in the namespace is refused. Exactly one slash is allowed, with
  // text on both sides. Percent signs are refused, so a reference cannot arrive already escaped.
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
      {"A-z_0/a.b:c#d~e-f_G9", true},
      {"ns/..", true},
      {"../x", false},
      {"n.s/x", false},
      {"ns?x=1/x", false},
      {"n#s/x", false},
      {"n%2e/x", false},
      {"ns/a?b", false},
      {"ns/a%2F", false},
      {"ns/a\\b", false},
      {"ns/\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_blob_ref(c.ref), c.valid) << c.ref;
}

TEST(ToolSidecars, EachPartOfTheAddressIsOnePathSegment) {
  struct Case {
    std::string ns, name, url;
  };
  // blob_url escapes rather than refuses, so it also takes parts that valid_blob_ref would turn
  // down. A part that is just "." or ".." gets its dots written as %2E, because plain ones would
  // be read as steps in the path; "..." has no such meaning and stays.
  const Case cases[] = {
      {"c1", "a:b#c~d-e.f_g", "http://h:1/blob/c1/a%3Ab%23c~d-e.f_g"},
      // Whatever a caller hands in, it stays inside the blob route.
      {"..", "x", "http://h:1/blob/%2E%2E/x"},
      {"ns", "..", "http://h:1/blob/ns/%2E%2E"},
      {"ns", ".", "http://h:1/blob/ns/%2E"},
      {"a/b?c#d%", "n", "http://h:1/blob/a%2Fb%3Fc%23d%25/n"},
      {"ns", "...", "http://h:1/blob/ns/..."},
  };
  // The base ends in two slashes, and the expected addresses show both trimmed before "/blob/" is
  // added.
  for (const auto& c : cases) EXPECT_EQ(blob_url("http://h:1//", c.ns, c.name), c.url) << c.ns << " " << c.name;
}

TEST(ToolSidecars, FetchWithoutASyncServiceSaysOffline) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  // Built with no base address, tokens or HTTP client, which is the offline state.
  SidecarClient offline;
  // The reference is checked before the connection, so a malformed one is reported as such even
  // when offline.
  auto bad = rt::block_on(runtime, offline.fetch("bad ref"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad blob ref: bad ref");
  auto off = rt::block_on(runtime, offline.fetch("c/t"));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "offline: no edge configured");
}

}  // namespace
}  // namespace tessarin::engine::chat_rooms

namespace tessarin::engine::chat_rooms {
namespace {

// A fetch against a loopback server: what reached it and what came back.
struct SidecarFetch : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  test::FakeHttpServer server;
  http::Client http{runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true}};
  // The extra slash must not reach the request path, or the routes set below would not match.
  SidecarClient client{.base_url = server.base() + "/", .tokens = std::make_shared<test::FixedTokens>("tok"), .http = &http};

  ~SidecarFetch() override { http.shutdown(); }
  // Folds text and error into one string, with "err: " marking a failure, so each case is one
  // comparison.
  std::string fetch(const std::string& ref) {
    auto got = rt::block_on(runtime, client.fetch(ref));
    return got ? *got : "err: " + got.error().message();
  }
};

TEST_F(SidecarFetch, TheAnswerOrTheStepThatFailed) {
  // Routes are keyed by the escaped path as sent: "t:1" arrives as "t%3A1".
  server.set("/blob/chat-1/t%3A1", {200, {}, "kept apart"});
  server.set("/blob/chat-1/%2E%2E", {200, {}, "the dots as a name"});
  test::FakeHttpServer::Reply cut{200, {}, std::string(1000, 'x')};
  // The status is 200 but the body breaks off after 10 of its 1000 bytes. The fetch has to fail
  // then, not return the short text.
  cut.cut_after = 10;
  server.set("/blob/chat-1/cut", cut);
  EXPECT_EQ(fetch("chat-1/t:1"), "kept apart");
  EXPECT_EQ(fetch("chat-1/.."), "the dots as a name");
  EXPECT_EQ(fetch("chat-1/gone"), "err: sidecar fetch: HTTP 404");
  const auto body = fetch("chat-1/cut");
  // Only the beginning is compared, since the rest is the lower layer's own wording.
  EXPECT_TRUE(body.starts_with("err: sidecar body read failed: ")) << body;
  // Refused before anything is sent.
  EXPECT_EQ(fetch("../blob"), "err: bad blob ref: ../blob");
  EXPECT_EQ(fetch("ns?a=1/x"), "err: bad blob ref: ns?a=1/x");
  const auto seen = server.requests();
  // Four fetches reached the server: "t:1", "..", "gone" and "cut". The two malformed references
  // left no request.
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) {
    EXPECT_TRUE(r.target.starts_with("/blob/chat-1/")) << r.target;
    EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer tok");
  }
}

}  // namespace
}  // namespace tessarin::engine::chat_rooms
