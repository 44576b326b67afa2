/*
 * Exercises the list of repository paths kept in repos.json, with a temporary folder for each
 * test. Loading turns a file it cannot use into an empty list, while remembering reports its
 * failures, so the tests look at the returned values and at the file itself.
 */
#include "engine/repos/repo_list.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/fs/read_file.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::repos {
namespace {

// The stream is a temporary, closed at the end of its statement, so the text can be read back at
// once.
void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(RepoList, UnreadableOrMalformedFilesReadAsEmpty) {
  test::TempDir dir;
  EXPECT_TRUE(load_repo_list(dir.path()).empty());
  // One bad element or trailing text discards the whole list: ["/a", 1] does not load as "/a".
  for (std::string_view text : {R"({"a":1})", R"(["/a"] x)", R"(["/a", 1])", "not json"}) {
    write(dir.path() / "repos.json", text);
    EXPECT_TRUE(load_repo_list(dir.path()).empty()) << text;
  }
  write(dir.path() / "repos.json", "[\"/a\", \"/b\", \"/a\"]  \n");
  EXPECT_EQ(load_repo_list(dir.path()), (std::vector<std::string>{"/a", "/b", "/a"}));
}

TEST(RepoList, RememberingKeepsFirstOccurrencesInOrderInThePrettyLayout) {
  test::TempDir dir;
  auto data = dir.path() / "data";
  ASSERT_TRUE(remember_repo(data, "/r/one"));
  ASSERT_TRUE(remember_repo(data, "/r/two"));
  ASSERT_TRUE(remember_repo(data, "/r/one"));
  // Paths are compared as text, so the trailing slash makes a new entry.
  ASSERT_TRUE(remember_repo(data, "/r/one/"));
  EXPECT_EQ(*fs::read_file(data / "repos.json"), "[\n  \"/r/one\",\n  \"/r/two\",\n  \"/r/one/\"\n]");
}

TEST(RepoList, ConcurrentAdditionsAllSurvive) {
  test::TempDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // t * 10 + i gives 0 to 79 without repeats, so a lost update shows as a shorter list.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(remember_repo(dir.path(), "/r/" + std::to_string(t * 10 + i)));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_repo_list(dir.path()).size(), 80u);
  // Written whole each time: no temporary file is left beside it.
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(RepoList, AFolderThatCannotBeMadeIsAnIoError) {
  test::TempDir dir;
  write(dir.path() / "file", "x");
  auto r = remember_repo(dir.path() / "file" / "data", "/r");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("io: ", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace tessarin::engine::repos
