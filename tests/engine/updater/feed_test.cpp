// The release feed: where it is, what the metadata reads give (manifest.json,
// the latest.txt fall-back, the limits), the redirect policy and the version
// rules, against a loopback feed.
#include "engine/updater/release_feed.hpp"

#include <gtest/gtest.h>

#include "base/runtime/task.hpp"
#include <future>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/sim_runtime.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::updater {
namespace {

using test::FakeHttpServer;
using Reply = FakeHttpServer::Reply;

env::Environment env_with(std::map<std::string, std::string> vars) { return env::Environment::from(std::move(vars)); }

TEST(ReleaseFeedUrl, DefaultAndConfiguredFeeds) {
  struct Case {
    std::optional<std::string> releases_url;
    std::string base;
    // Holds either the URL or the error, so that accepted and refused feeds can share one table.
    Result<std::string> want;
  };
  const std::string base_rule = "update feed must be a base URL without credentials, query, or fragment";
  const Case cases[] = {
      {std::nullopt, "https://edge.example", "https://edge.example/releases"},
      {"   ", "https://edge.example/", "https://edge.example/releases"},
      {std::nullopt, "http://127.0.0.1:9//", "http://127.0.0.1:9/releases"},
      {"https://feed.example/r", "https://edge.example", "https://feed.example/r"},
      {" https://feed.example/r/// ", "https://edge.example", "https://feed.example/r"},
      {"https://FEED.example/a/../r/", "https://edge.example", "https://feed.example/r"},
      {"http://feed.example/r", "https://edge.example", fail("update feed must use HTTPS")},
      {"https://me@feed.example/r", "x", fail(base_rule)},
      {"https://me:pw@feed.example/r", "x", fail(base_rule)},
      {"https://feed.example/r?channel=beta", "x", fail(base_rule)},
      {"https://feed.example/r?", "x", fail(base_rule)},
      {"https://feed.example/r#top", "x", fail(base_rule)},
      {"https://feed.example/r#", "x", fail(base_rule)},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.releases_url) vars["TESSARIN_RELEASES_URL"] = *c.releases_url;
    auto got = feed_url(env_with(vars), c.base);
    const auto label = c.releases_url.value_or("(unset)");
    if (c.want) {
      ASSERT_TRUE(got) << label << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << label;
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message(), c.want.error().message()) << label;
    }
  }
  auto unparsable = feed_url(env_with({{"TESSARIN_RELEASES_URL", "not a url"}}), "x");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message(), "invalid update feed URL");
  EXPECT_FALSE(unparsable.error().causes().empty()) << "the parser's error stays as the cause";
}

TEST(ReleaseVersions, ParseAndCompare) {
  struct Case {
    std::string_view candidate;
    std::string_view current;
    bool newer;
  };
  // Numbers are compared part by part as numbers, so 0.10.0 is newer than 0.9.9, and when one
  // version is the start of the other the longer is newer. Surrounding space, leading small v's
  // and one plus sign before a part are accepted. A part may be as large as 18446744073709551615,
  // the largest 64-bit value. If either side does not parse, the answer is false, so a malformed
  // version is never offered as newer.
  const Case cases[] = {
      {"v0.5.0", "0.4.0", true},   {"vv0.5.0", "0.4.0", true},  {" 0.5.0\n", "0.4.0", true},
      {"0.4.0", "0.4.0", false},   {"0.4.0.1", "0.4.0", true},  {"0.4", "0.4.0", false},
      {"0.4.0", "0.4", true},      {"0.10.0", "0.9.9", true},   {"+1.0", "0.9", true},
      {"0.5.0-rc1", "0.4.0", false}, {"V0.5.0", "0.4.0", false}, {"0..5", "0.4.0", false},
      {"0.5.", "0.4.0", false},    {"", "0.4.0", false},        {"0.5.0", "0.4.x", false},
      {"18446744073709551616", "0.4.0", false}, {"18446744073709551615", "0.4.0", true},
      {"1.++2", "0.4.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  EXPECT_EQ(parse_version("v1.+2.3"), (VersionNumber{1, 2, 3}));
}

TEST(ReleaseRedirects, NineAreFollowedAndHttpsIsNeverDowngraded) {
  // The chain holds the URLs already requested, the first one included, so after nine redirects it
  // has ten entries.
  std::vector<std::string> chain{"http://127.0.0.1/a"};
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(redirect_allowed(chain, "http://127.0.0.1/b")) << i;
    chain.push_back("http://127.0.0.1/b");
  }
  // The target is https, so this refusal can come only from the count and not from the downgrade
  // rule.
  auto tenth = redirect_allowed(chain, "https://feed.example/c");
  ASSERT_FALSE(tenth);
  EXPECT_EQ(tenth.error().message(), "too many update redirects");

  EXPECT_TRUE(redirect_allowed({"http://127.0.0.1/a"}, "https://feed.example/m"));
  // The scheme is recognised in capitals too; a plain comparison with "https" would let this
  // downgrade through.
  auto down = redirect_allowed({"http://127.0.0.1/a", "HTTPS://feed.example/m"}, "http://127.0.0.1/x");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "update redirect would downgrade HTTPS");
}

TEST(ReleaseStatusText, ReasonPhrases) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

// The members are built in this order because `config` takes the server's address and the
// runtime's executor.
struct ReleaseMetadataTest : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  FakeHttpServer server;
  // The environment is empty, so the feed is the default base with /releases added, which is why
  // the tests serve their files under that path.
  FeedConfig config{.default_base = server.base(), .env = env::Environment::from({}),
                    .executor = runtime.executor(), .clock = rt::system_clock()};

  // Runs the whole read, with the manifest first and latest.txt as its fall-back; fetch() below
  // gets one file and applies no fall-back.
  Result<ReleaseInfo> read() { return rt::block_on(runtime, read_release_metadata(config)); }
  Result<MetadataFile> fetch(const std::string& path) {
    auto client = update_http_client(config);
    auto got = rt::block_on(runtime, fetch_metadata_file(*client, config, server.base() + path));
    // The client is shut down only after block_on has returned, when no request of this helper
    // still uses it.
    client->shutdown();
    return got;
  }
};

TEST_F(ReleaseMetadataTest, ManifestGivesVersionAndDigests) {
  server.set("/releases/manifest.json",
             Reply{200, {}, R"({"version":"0.5.0","files":{"b.tar.gz":{"sha256":"AB"},"a.tar.gz":{},"x":{"size":3}},"extra":1})"});
  auto info = read();
  ASSERT_TRUE(info) << info.error().chain_text();
  EXPECT_EQ(info->version, "0.5.0");
  // The unknown members "size" and "extra" are passed over, and an entry without a digest still
  // counts as a file.
  ASSERT_EQ(info->files.size(), 3u);
  // The digest is handed on as written: "AB" is not turned into small letters here.
  EXPECT_EQ(info->files.at("b.tar.gz").sha256, "AB");
  EXPECT_EQ(info->files.at("a.tar.gz").sha256, std::nullopt) << "an entry without sha256 has no digest";
  EXPECT_EQ(server.count("/releases/latest.txt"), 0u);

  auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].header("user-agent"), "tessarin/0.4.0");
  EXPECT_EQ(seen[0].header("cache-control"), "no-cache");

  // The array form of both records, and a manifest without files.
  server.set("/releases/manifest.json", Reply{200, {}, R"(["0.6.0",{"t.tar.gz":["ff"]}])"});
  info = read();
  ASSERT_TRUE(info) << info.error().chain_text();
  EXPECT_EQ(info->version, "0.6.0");
  EXPECT_EQ(info->files.at("t.tar.gz").sha256, "ff");
  server.set("/releases/manifest.json", Reply{200, {}, R"({"version":" v0.7 "})"});
  info = read();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, " v0.7 ") << "the version as written";
  EXPECT_TRUE(info->files.empty());
}

TEST_F(ReleaseMetadataTest, ServedManifestsThatDoNotReadAreErrors) {
  struct Case {
    std::string body;
    std::string message;
  };
  // A repeated member and text after the closing brace count as parse errors. The blank version is
  // valid JSON and is refused by a check of its own, with its own message.
  const Case cases[] = {
      {"{not json", "parsing manifest.json"},
      {R"({"files":{}})", "parsing manifest.json"},
      {R"({"version":"0.5.0","version":"0.6.0"})", "parsing manifest.json"},
      {R"({"version":"0.5.0"} trailing)", "parsing manifest.json"},
      {R"({"version":"  "})", "manifest.json has an empty version"},
  };
  // A good latest.txt is on offer, so a wrong fall-back would succeed with 0.9.0 and fail the test
  // instead of going unnoticed.
  server.set("/releases/latest.txt", Reply{200, {}, "0.9.0"});
  for (const auto& c : cases) {
    server.set("/releases/manifest.json", Reply{200, {}, c.body});
    auto info = read();
    ASSERT_FALSE(info) << c.body;
    EXPECT_EQ(info.error().message(), c.message) << c.body;
  }
  EXPECT_EQ(server.count("/releases/latest.txt"), 0u) << "a served manifest never falls back";
}

TEST_F(ReleaseMetadataTest, LatestTxtWhenTheManifestIsUnavailable) {
  struct Case {
    std::optional<Reply> latest;
    Result<std::string> want;
  };
  // Surrounding white space is trimmed, but the leading v stays as part of the version. A case
  // without a reply leaves the path unset, and the server then answers 404.
  const Case cases[] = {
      {Reply{200, {}, "0.5.0\n"}, "0.5.0"},
      {Reply{200, {}, "  v0.5.1 \r\n"}, "v0.5.1"},
      {Reply{200, {}, "\n"}, fail("latest.txt is empty")},
      {Reply{200, {}, "\xff\xfe"}, fail("reading latest.txt as UTF-8")},
      {std::nullopt, fail("fetching latest.txt: HTTP 404 Not Found")},
      {Reply{503, {}, "busy"}, fail("fetching latest.txt: HTTP 503 Service Unavailable")},
  };
  for (const auto& c : cases) {
    // A new server for each case, so a latest.txt set by an earlier case cannot answer for the one
    // that has none.
    FakeHttpServer feed;
    feed.set("/releases/manifest.json", Reply{404, {}, "no"});
    if (c.latest) feed.set("/releases/latest.txt", *c.latest);
    config.default_base = feed.base();
    auto info = read();
    if (c.want) {
      ASSERT_TRUE(info) << info.error().chain_text();
      EXPECT_EQ(info->version, *c.want);
      // latest.txt carries nothing but the version, so a release found this way has no digests.
      EXPECT_TRUE(info->files.empty());
    } else {
      ASSERT_FALSE(info) << *c.want;
      EXPECT_EQ(info.error().message(), c.want.error().message());
    }
  }
}

TEST_F(ReleaseMetadataTest, AnUnreachableManifestFallsBackToo) {
  // The manifest is redirected to a port nobody listens on.
  server.set("/releases/manifest.json", Reply{302, {{"Location", "http://127.0.0.1:1/manifest.json"}}, ""});
  server.set("/releases/latest.txt", Reply{200, {}, "0.5.0"});
  // The manifest gives no final status here, since its redirect leads to a failed connection. That
  // counts as unavailable, just like a 404.
  auto info = read();
  ASSERT_TRUE(info) << info.error().chain_text();
  EXPECT_EQ(info->version, "0.5.0");
}

TEST_F(ReleaseMetadataTest, BodiesAreCappedAtOneMebibyte) {
  struct Case {
    std::size_t size;
    bool chunked;
    bool ok;
  };
  // The last accepted size is 1,048,576 bytes, and one byte more is refused. A chunked reply does
  // not announce its length, so there the limit has to be kept while the bytes are counted as they
  // come.
  const Case cases[] = {{metadata_cap, false, true}, {metadata_cap + 1, false, false},
                        {metadata_cap, true, true}, {metadata_cap + 1, true, false}};
  for (const auto& c : cases) {
    server.set("/m", Reply{200, {}, std::string(c.size, ' '), c.chunked});
    auto got = fetch("/m");
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().chain_text();
      EXPECT_EQ(got->body.size(), c.size);
    } else {
      ASSERT_FALSE(got) << c.size;
      EXPECT_EQ(got.error().message(), "release metadata exceeds 1048576 bytes");
    }
  }
  // A failed status gives no body.
  server.set("/gone", Reply{410, {}, "gone for good"});
  auto gone = fetch("/gone");
  // An HTTP error status is not an error of the fetch itself: the caller gets the number and an
  // empty body, and decides what it means.
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 410);
  EXPECT_TRUE(gone->body.empty());
}

TEST_F(ReleaseMetadataTest, RedirectChainsAreFollowedUpToNine) {
  FakeHttpServer hops([](const FakeHttpServer::Seen& seen) {
    // Cuts "/hop/" off the target: "/hop/9" gives 9, which redirects to /hop/8 and so on down to
    // /hop/0. A start at n therefore takes exactly n redirects.
    auto n = std::stoi(seen.target.substr(5));
    if (n == 0) return Reply{200, {}, "0.5.0"};
    return Reply{307, {{"Location", "/hop/" + std::to_string(n - 1)}}, "moved"};
  });
  auto client = update_http_client(config);
  auto nine = rt::block_on(runtime, fetch_metadata_file(*client, config, hops.base() + "/hop/9"));
  ASSERT_TRUE(nine) << nine.error().chain_text();
  EXPECT_EQ(nine->body, "0.5.0") << "the redirects' own bodies are dropped";
  auto ten = rt::block_on(runtime, fetch_metadata_file(*client, config, hops.base() + "/hop/10"));
  client->shutdown();
  ASSERT_FALSE(ten);
  // The error names the URL that was asked for first, not the hop at which the chain was given up.
  EXPECT_EQ(ten.error().chain_text(), "fetching " + hops.base() + "/hop/10: too many update redirects");
}

}  // namespace
}  // namespace tessarin::engine::updater

namespace tessarin::engine::updater {
namespace {

// Mixes two kinds of time. The client's limits run on a simulated clock that moves when a test
// advances it, while the server is real and answers over a real socket. The tests must therefore
// wait for real bytes before they move the clock.
struct StalledFeedTest : test::SimulatedRuntime {
  FakeHttpServer server;
  FeedConfig config{.default_base = server.base(), .env = env::Environment::from({}), .executor = ex, .clock = clock};
  // Keeps running ready handlers on the test's thread, where the client does its work, until the
  // condition holds. There is no time limit here, so it suits conditions that are sure to come
  // true.
  template <class F>
  void pump_until(F done) {
    while (!done()) runtime.run_ready();
  }
  // Runs handlers until none has been ready for 20 ms running: bytes the
  // server has already written are then read, and stamped with the
  // simulated time of now rather than of a later advance.
  void settle() {
    for (int idle = 0; idle < 20;) {
      if (runtime.run_ready() == 0) {
        ++idle;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        // The twenty idle turns must be consecutive: a single handler that ran may have made
        // others ready.
        idle = 0;
      }
    }
  }
};

TEST_F(StalledFeedTest, AStalledMetadataBodyFailsAfterThirtySilentSeconds) {
  // Shared, and captured by value in the hook below, because the server runs that hook on its own
  // side while the test reads the flag.
  auto first_bytes_out = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> release;
  auto released = release.get_future().share();
  Reply stalled{200, {}, std::string(1000, 'x'), false, 10};
  // Called after the first part of the body has gone out. The server waits here, so the client has
  // a reply that began and then fell silent.
  stalled.before_more = [first_bytes_out, released] {
    *first_bytes_out = true;
    released.wait();
  };
  server.set("/m", stalled);
  auto client = update_http_client(config);
  auto handle = start([&]() { return fetch_metadata_file(*client, config, server.base() + "/m"); });
  pump_until([&] { return first_bytes_out->load(); });
  // Without this the first bytes might be read only after the clock has moved. The 30 s of silence
  // would then count from that later moment, and the last advance would not reach them.
  settle();
  // 29 s of silence are still allowed; the one second that follows makes it 30 and ends the read.
  clock.advance(std::chrono::seconds(29));
  EXPECT_FALSE(handle.is_finished());
  clock.advance(std::chrono::seconds(1));
  pump_until([&] { return handle.is_finished(); });
  auto got = finish(handle);
  // Let go only once the result is in, so the rest of the body cannot have played a part in it.
  release.set_value();
  client->shutdown();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().chain_text().find("no data for 30000 ms"), std::string::npos) << got.error().chain_text();
}

TEST_F(StalledFeedTest, TheWholeReadHasSixtySecondsRedirectsIncluded) {
  // The first hop answers after 40 s, the second not at all: neither hop
  // stalls for 45 s, but the chain passes its 60 s.
  std::promise<void> first, second;
  auto first_go = first.get_future().share();
  auto second_go = second.get_future().share();
  // Atomic because the server's handler counts while the test thread reads.
  std::atomic<int> asked{0};
  FakeHttpServer slow([&](const FakeHttpServer::Seen& seen) {
    ++asked;
    if (seen.target == "/a") {
      first_go.wait();
      return Reply{302, {{"Location", "/b"}}, ""};
    }
    second_go.wait();
    return Reply{200, {}, "0.5.0"};
  });
  // Longer than the 40 s wait for the first answer and the 20 s wait for the second, so that the
  // stall limit cannot be what ends this read.
  config.stall_limit = std::chrono::seconds(45);
  auto client = update_http_client(config);
  const auto url = slow.base() + "/a";
  auto handle = start([&]() { return fetch_metadata_file(*client, config, url); });
  pump_until([&] { return asked.load() == 1; });
  clock.advance(std::chrono::seconds(40));
  first.set_value();
  // The second request must be out before the clock moves on, so that the remaining 20 s pass
  // while the second hop is waiting.
  pump_until([&] { return asked.load() == 2; });
  // 40 + 19 = 59 s since the first request, but 19 s since the second. Only a limit that covers
  // the whole chain ends the read one second later.
  clock.advance(std::chrono::seconds(19));
  EXPECT_FALSE(handle.is_finished());
  clock.advance(std::chrono::seconds(1));
  // Bounded, unlike pump_until, so that a deadline that does not fire fails the assertion below
  // instead of hanging the test.
  for (int i = 0; i < 2000 && !handle.is_finished(); ++i) {
    runtime.run_ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Set before the assertion, which leaves the test when it fails. `slow` is declared after the
  // promises and so is destroyed before them, and its handler must not still be waiting at that
  // point.
  second.set_value();
  ASSERT_TRUE(handle.is_finished()) << "the limit counts from the first request";
  auto got = finish(handle);
  client->shutdown();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain_text(), "fetching " + url + " exceeded the metadata deadline");
}

}  // namespace
}  // namespace tessarin::engine::updater

namespace tessarin::engine::updater {
namespace {

// A certificate authority of the test's own and a loopback server
// certificate it signed, made with the real openssl.
struct TestCa {
  // Declared first because the paths below are built from it, and the files live as long as this
  // object does.
  test::TempDir dir;
  std::string ca = (dir / "ca.pem").string();
  FakeHttpServer::Tls server{(dir / "server.pem").string(), (dir / "server.key").string()};
  TestCa() {
    const auto d = dir.path().string();
    // The steps are joined with &&, so one that fails gives a non-zero status for the whole
    // script. The certificates are made anew on each run and need to last no longer than that. The
    // address goes into subjectAltName because clients check an IP address against that field and
    // not against the common name.
    const std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=test-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign "
        ">/dev/null 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj /CN=127.0.0.1 >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext >/dev/null 2>&1";
    EXPECT_EQ(std::system(script.c_str()), 0);
  }
};

TEST_F(ReleaseMetadataTest, AnHttpsFeedIsVerifiedAgainstItsCa) {
  TestCa ca;
  FakeHttpServer https(ca.server);
  https.set("/releases/manifest.json", Reply{200, {}, R"({"version":"0.5.0"})"});
  config.env = env_with({{"TESSARIN_RELEASES_URL", https.base() + "/releases/"}});

  // The manifest fails on the certificate, which counts as unavailable, so latest.txt is tried and
  // fails in the same way. That is why the error names latest.txt.
  auto untrusted = read();
  ASSERT_FALSE(untrusted) << "the system's store does not know the test CA";
  EXPECT_EQ(untrusted.error().message(), "fetching latest.txt");

  // The one change between the two reads, so the success that follows is due to this certificate
  // authority.
  config.ca_file = ca.ca;
  auto trusted = read();
  ASSERT_TRUE(trusted) << trusted.error().chain_text();
  EXPECT_EQ(trusted->version, "0.5.0");

  // Once https, a chain never goes back to plain http, not even to loopback.
  https.set("/down", Reply{302, {{"Location", server.base() + "/releases/manifest.json"}}, ""});
  // The plain server has a valid manifest ready, so a downgrade that was followed would show up as
  // a successful fetch and as a counted request.
  server.set("/releases/manifest.json", Reply{200, {}, R"({"version":"0.6.0"})"});
  // Made after ca_file is set, so that this fetch passes the certificate check and gets as far as
  // the redirect.
  auto client = update_http_client(config);
  auto down = rt::block_on(runtime, fetch_metadata_file(*client, config, https.base() + "/down"));
  client->shutdown();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().chain_text(), "fetching " + https.base() + "/down: update redirect would downgrade HTTPS");
  EXPECT_EQ(server.count("/releases/manifest.json"), 0u);
}

}  // namespace
}  // namespace tessarin::engine::updater
