// The IPC token, its file and the client's candidate list.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "rpc/ipc_auth.hpp"
#include "support/created_names.hpp"

namespace tessarin::rpc::ipc_auth {
namespace {

// Checks that a generated token survives the trip through its file, and that the client builds its
// candidate list from the environment and that file. Each fixture test works in its own temporary
// folder, removed recursively afterwards, so the tests share no files. The write tests look at
// both the final file and what else remains in the folder, since a write passes through a
// temporary name. The read and candidate tests plant raw bytes with `put`, bypassing the writer,
// to reach contents it would not produce from a generated token.
struct IpcTokenFiles : ::testing::Test {
  std::filesystem::path dir;
  void SetUp() override {
    char pattern[] = "/tmp/rpc-ipc-XXXXXX";
    // `mkdtemp` replaces the X's in place, so `pattern` has to be a writable array rather than a
    // pointer to a literal.
    dir = ::mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void put(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
};

TEST(IpcToken, SixtyFourLowercaseHexDigitsFreshEachTime) {
  auto a = generate_token();
  auto b = generate_token();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(*a, *b);
}

TEST_F(IpcTokenFiles, TheTokenFileIsOwnerOnlyEvenUnderAPermissiveUmask) {
  auto token = *generate_token();
  // The umask belongs to the whole process. Clearing it means no permission bits are masked off
  // for the writer, and it is put back before the assertions because a failing ASSERT returns at
  // once.
  const auto old_mask = ::umask(0);
  // `new-folder` does not exist yet, so the write also has to create the parent.
  auto path = dir / "new-folder" / "ipc-token";
  auto written = write_private_file(path, token);
  ::umask(old_mask);
  ASSERT_TRUE(written) << written.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, token + "\n");
  // 64 hex digits plus the newline; reading the token back drops that newline.
  EXPECT_EQ(content.size(), 65u);
  EXPECT_EQ(read_token_file(path), token);
  // Nothing but the target is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "new-folder"), {}), 1);
}

TEST_F(IpcTokenFiles, TheTokenGoesThroughATemporaryFileWithSixteenRandomHexDigits) {
  std::filesystem::create_directory(dir / "data");
  // Must exist before the writes: the temporary names are gone once they return.
  test::CreatedNames created(dir / "data");
  ASSERT_TRUE(write_private_file(dir / "data" / "ipc-token", *generate_token()));
  // The second write replaces an existing file and must take a fresh temporary name.
  ASSERT_TRUE(write_private_file(dir / "data" / "ipc-token", *generate_token()));
  const auto names = created.take();
  ASSERT_EQ(names.size(), 2u);
  for (const auto& name : names)
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.ipc-token\.[0-9a-f]{16}\.tmp)"))) << name;
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "data"), {}), 1) << "only the token is left";
}

TEST_F(IpcTokenFiles, WritingOverAFolderFailsAndLeavesNothingBehind) {
  std::filesystem::create_directory(dir / "ipc-token");
  EXPECT_FALSE(write_private_file(dir / "ipc-token", "x"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "ipc-token"));
  // The one entry is the folder `ipc-token` itself, so the failed write left no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(IpcTokenFiles, ReadingGivesNothingForMissingBlankOrUnreadableFiles) {
  EXPECT_EQ(read_token_file(dir / "missing"), std::nullopt);
  put(dir / "blank", " \n\t ");
  EXPECT_EQ(read_token_file(dir / "blank"), std::nullopt);
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  put(dir / "binary", "ab\xff\xfe");
  EXPECT_EQ(read_token_file(dir / "binary"), std::nullopt);
  EXPECT_EQ(read_token_file(dir), std::nullopt);
  put(dir / "padded", "  tok \n");
  EXPECT_EQ(read_token_file(dir / "padded"), "tok");
}

TEST_F(IpcTokenFiles, CandidatesAreTrimmedAndDistinctInOrder) {
  put(dir / "ipc-token", "other\n");
  // Trimming comes before the comparison: "  other  " and the file's "other\n" both become
  // "other", giving one entry.
  EXPECT_EQ(token_candidates(dir, env::Environment::from({{"TESSARIN_IPC_TOKEN", "  other  "}})),
            (std::vector<std::string>{"other"}));
  EXPECT_EQ(token_candidates(dir, env::Environment::from({{"TESSARIN_IPC_TOKEN", "  tok  "}})),
            (std::vector<std::string>{"tok", "other"}));
  EXPECT_EQ(token_candidates(std::nullopt, env::Environment::from({{"TESSARIN_IPC_TOKEN", "tok"}})),
            (std::vector<std::string>{"tok"}));
  // An empty variable counts as unset, so the folder's own token file is still used.
  EXPECT_EQ(token_candidates(dir, env::Environment::from({{"TESSARIN_IPC_TOKEN_FILE", ""}})),
            (std::vector<std::string>{"other"}));

  // A credential file is the one source: its token alone, or none at all
  // when it holds none, however good the other sources are.
  put(dir / "file-token", "cred\n");
  const std::map<std::string, std::string> vars = {{"TESSARIN_IPC_TOKEN", "tok"},
                                                   {"TESSARIN_IPC_TOKEN_FILE", (dir / "file-token").string()}};
  EXPECT_EQ(credential_file(env::Environment::from(vars)), dir / "file-token");
  EXPECT_EQ(token_candidates(dir, env::Environment::from(vars)), (std::vector<std::string>{"cred"}));
  // In turn: a path that does not exist, a file of only whitespace, and a folder.
  for (const auto& missing : {dir / "none", dir / "blank", dir}) {
    put(dir / "blank", " \n");
    auto without = vars;
    without["TESSARIN_IPC_TOKEN_FILE"] = missing.string();
    EXPECT_EQ(token_candidates(dir, env::Environment::from(without)), std::vector<std::string>{}) << missing;
  }
  EXPECT_EQ(credential_file(env::Environment::from({{"TESSARIN_IPC_TOKEN_FILE", ""}})), std::nullopt);

  std::vector<std::string> list;
  push_token_candidate(list, std::nullopt);
  push_token_candidate(list, " ");
  push_token_candidate(list, "a");
  // Trims to "a", which is already listed, so the list stays as it was.
  push_token_candidate(list, " a\n");
  push_token_candidate(list, "b");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tessarin::rpc::ipc_auth
