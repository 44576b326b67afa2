// ResolveGitAvatars against a loopback fake of GitHub's API and image host:
// page numbers, one fetch per page, the cache on disk, the size cap, e-mail
// keys, and no network for a repository that is not on GitHub.
#include "engine/repos/git_avatars.hpp"

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "repos_support.hpp"
#include "support/fake_http_server.hpp"

namespace tessarin::engine::repos {
namespace {

using test::FakeHttpServer;
using testing::GitRepo;
using testing::RepoTest;
using testing::TempDir;

struct GitAvatarsTest : RepoTest {
  FakeHttpServer server;
  TempDir dir;
  std::shared_ptr<RepoContext> context{testing::make_context(dir.path())};
  GitRepo repo;
  std::optional<std::string> token;
  // Plain http to the loopback fake.
  std::shared_ptr<http::Client> http =
      std::make_shared<http::Client>(runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
  GitAvatars avatars{dir / "data" / "cache" / "git-avatars", http, env::Environment::from({}),
                     GitAvatarsOptions{.api_base = server.base(),
                                       .image_prefix = server.base() + "/",
                                       .token = [this] { return token; },
                                       .timeout = std::chrono::milliseconds(5000)}};

  GitAvatarsTest() { repo.git({"remote", "add", "origin", "git@github.com:Owner/Repo.git"}); }

  std::string commit_json(std::string sha, std::optional<std::string> avatar, std::string email) {
    std::string author = avatar ? R"({"avatar_url":")" + *avatar + R"(","login":"x"})" : "null";
    return R"({"sha":")" + sha + R"(","author":)" + author + R"(,"commit":{"author":{"email":")" + email +
           R"(","name":"n"}},"extra":[1]})";
  }

  std::map<std::string, std::string> resolve(std::vector<api::GitAvatarAuthor> authors, std::uint64_t cursor,
                                             std::uint64_t limit) {
    return run(avatars.resolve(*context, {repo.root().string(), std::move(authors), cursor, limit})).value();
  }
};

TEST(SizedAvatarUrl, AddsTheSize) {
  EXPECT_EQ(sized_avatar_url("https://a/u/1?v=4"), "https://a/u/1?v=4&s=40");
  EXPECT_EQ(sized_avatar_url("https://a/u/1"), "https://a/u/1?s=40");
}

TEST_F(GitAvatarsTest, PageOnceImagesCachedAndKeyedByShaThenEmail) {
  const auto img = server.base() + "/u/1?v=4";
  server.set("/repos/Owner/Repo/commits?per_page=50&page=4",
             {200,
              {},
              "[" + commit_json("AAA", img, " Dev@X.io ") + "," + commit_json("bbb", std::nullopt, "dev@x.io") + "," +
                  commit_json("ccc", server.base() + "/u/2", "big@x.io") + "]"});
  server.set("/u/1?v=4&s=40", {200, {}, "PNGDATA"});
  server.set("/u/2?s=40", {200, {}, std::string(avatar_max_bytes + 1, 'x')});
  token = "tok-1";
  auto answer = resolve({{"aaa", "DEV@x.io"}, {"bbb", "other@x.io "}, {"ccc", "big@x.io"}, {"zzz", "dev@x.io"}}, 150,
                        50);
  auto file = avatars.avatar_file(sized_avatar_url(img)).string();
  // aaa by sha; bbb has no account: its e-mail finds nothing; zzz's e-mail
  // finds the picture stored for dev@x.io; the oversized image is left out.
  EXPECT_EQ(answer, (std::map<std::string, std::string>{{"dev@x.io", file}}));
  EXPECT_EQ(::tessarin::test::read_file(file), "PNGDATA");
  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].header("x-github-api-version"), "2022-11-28");

  // The same page again: answered from the index, no request at all.
  auto before = server.requests().size();
  auto again = resolve({{"aaa", "x@y"}}, 150, 50);
  EXPECT_EQ(again, (std::map<std::string, std::string>{{"x@y", file}}));
  EXPECT_EQ(server.requests().size(), before);

  // The reply carries the image as base64.
  auto reply = run(avatars.reply(*context, {repo.root().string(), {{"aaa", " Dev@X.io"}}, 150, 50}));
  EXPECT_EQ(json::write(reply.value()), R"({"dev@x.io":"UE5HREFUQQ=="})");
}

TEST_F(GitAvatarsTest, PageSizesRetriesAndTheFileCache) {
  // limit 0: pages of 1; limit 500: pages of 100.
  resolve({}, 0, 0);
  resolve({}, 0, 500);
  EXPECT_EQ(server.count("/repos/Owner/Repo/commits?per_page=1&page=1"), 1u);
  EXPECT_EQ(server.count("/repos/Owner/Repo/commits?per_page=100&page=1"), 1u);
  // A failed page (404 above) is fetched again next time.
  resolve({}, 0, 0);
  EXPECT_EQ(server.count("/repos/Owner/Repo/commits?per_page=1&page=1"), 2u);
  EXPECT_EQ(server.requests()[0].header("authorization"), std::nullopt);

  // A file already on disk is used without a download; an empty one is
  // downloaded again.
  const auto img = server.base() + "/u/9";
  server.set("/repos/Owner/Repo/commits?per_page=10&page=1", {200, {}, "[" + commit_json("abc", img, "a@b") + "]"});
  auto file = avatars.avatar_file(sized_avatar_url(img));
  std::filesystem::create_directories(file.parent_path());
  testing::write_file(file, "");
  server.set("/u/9?s=40", {200, {}, "NEW"});
  EXPECT_EQ(resolve({{"abc", "a@b"}}, 0, 10).size(), 1u);
  EXPECT_EQ(::tessarin::test::read_file(file), "NEW");
  EXPECT_EQ(server.count("/u/9"), 1u);
}

TEST_F(GitAvatarsTest, NotOnGithubOrUnreadableAnswersEmptyWithoutNetwork) {
  repo.git({"remote", "set-url", "origin", "https://gitlab.com/o/r.git"});
  EXPECT_TRUE(resolve({{"a", "b"}}, 0, 100).empty());
  repo.git({"remote", "set-url", "origin", "https://github.com/Owner/Repo"});
  server.set("/repos/Owner/Repo/commits?per_page=100&page=1", {200, {}, R"([{"author":null}])"});
  EXPECT_TRUE(resolve({{"a", "b"}}, 0, 100).empty());
  EXPECT_EQ(server.requests().size(), 1u);
  // An image address outside the allowed prefix is never downloaded.
  server.set("/repos/Owner/Repo/commits?per_page=7&page=1",
             {200, {}, "[" + commit_json("abc", "http://elsewhere.invalid/u", "a@b") + "]"});
  EXPECT_TRUE(resolve({{"abc", "a@b"}}, 0, 7).empty());
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace tessarin::engine::repos
