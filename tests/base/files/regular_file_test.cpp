// The capped regular-file reader against the real file system: what each
// kind of entry gives by path and beneath a folder's descriptor.
#include "base/fs/regular_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_test_support.hpp"

namespace tessarin::fs {
namespace {

using test::TempFolder;

// A folder holding one of every kind of entry the reader meets.
struct Tree {
  TempFolder dir;
  // The link targets are relative, so they resolve from the folder that holds the link and the
  // tree works wherever the temporary folder lies.
  Tree() {
    test::put_file(dir / "file", "content", 0600);
    test::put_file(dir / "empty", "", 0600);
    // Eleven bytes is one more than the cap of 10 that the tables below use, so this entry alone
    // is too large.
    test::put_file(dir / "big", std::string(11, 'x'), 0600);
    std::filesystem::create_directory(dir / "sub");
    test::put_file(dir / "sub" / "inner", "inner", 0600);
    std::filesystem::create_symlink("file", dir / "link");
    std::filesystem::create_symlink("nowhere", dir / "dangling");
    std::filesystem::create_directory_symlink("sub", dir / "through");
    // Nothing ever writes to this FIFO, so a reader that opened it in blocking mode would hang the
    // test instead of failing it. A constructor cannot use the ASSERT macros, hence EXPECT.
    EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  }
};

// What a read gives: the content, or the kind of failure.
struct Outcome {
  // The helpers below fill exactly one of the two members, so comparing both also catches a
  // success where a failure was wanted.
  std::optional<std::string> content;
  std::optional<RegularFailure> failure;
};
// Only the kind of failure is kept. The message and the size stay out of the table comparisons and
// have tests of their own.
Outcome outcome(const RegularResult<std::string>& r) {
  if (r) return {*r, std::nullopt};
  return {std::nullopt, r.error().kind};
}
Outcome gives(std::string content) { return {std::move(content), std::nullopt}; }
Outcome fails(RegularFailure kind) { return {std::nullopt, kind}; }

void expect_outcome(const RegularResult<std::string>& got, const Outcome& want, std::string_view name) {
  const auto seen = outcome(got);
  EXPECT_EQ(seen.content, want.content) << name;
  // The message is added only when the read failed, because a result that holds content has no
  // error to ask.
  EXPECT_EQ(seen.failure, want.failure) << name << (got ? "" : ": " + got.error().error.message());
}

TEST(ReadRegularFile, EachKindOfEntryByPath) {
  Tree tree;
  struct Case {
    std::string name;
    FinalLink final_link;
    Outcome want;
  };
  // A dangling link is a link when links are refused but missing when they are followed, since
  // then its target is what counts. A name below a plain file also counts as missing.
  const Case cases[] = {
      {"file", FinalLink::refuse, gives("content")},
      {"empty", FinalLink::refuse, gives("")},
      {"sub/inner", FinalLink::refuse, gives("inner")},
      {"link", FinalLink::refuse, fails(RegularFailure::link)},
      {"link", FinalLink::follow, gives("content")},
      {"dangling", FinalLink::refuse, fails(RegularFailure::link)},
      {"dangling", FinalLink::follow, fails(RegularFailure::missing)},
      // Only the final name is checked by path: a linked folder on the way is the caller's choice.
      {"through/inner", FinalLink::refuse, gives("inner")},
      {"fifo", FinalLink::refuse, fails(RegularFailure::not_regular)},
      {"sub", FinalLink::refuse, fails(RegularFailure::not_regular)},
      {"through", FinalLink::follow, fails(RegularFailure::not_regular)},
      {"missing", FinalLink::refuse, fails(RegularFailure::missing)},
      {"file/below", FinalLink::refuse, fails(RegularFailure::missing)},
      {"big", FinalLink::refuse, fails(RegularFailure::too_large)},
  };
  for (const auto& c : cases) {
    expect_outcome(read_regular_file(tree.dir / c.name, {.cap = 10, .final_link = c.final_link}), c.want, c.name);
  }
}

TEST(ReadRegularFile, TheCapIsInclusiveAndFailuresCarryWhatTheSystemSaid) {
  Tree tree;
  // A file exactly as long as the cap is still read: 11 bytes pass a cap of 11 and fail a cap of
  // 10.
  EXPECT_EQ(read_regular_file(tree.dir / "big", {.cap = 11}), std::string(11, 'x'));
  const auto big = read_regular_file(tree.dir / "big", {.cap = 10});
  ASSERT_FALSE(big);
  // The refusal reports the file's real size, 11, and not the cap, so a caller can say how large
  // the file was.
  EXPECT_EQ(big.error().size, 11u);
  EXPECT_EQ(read_regular_file(tree.dir / "big"), std::string(11, 'x'));

  const auto missing = read_regular_file(tree.dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().error.code(), std::errc::no_such_file_or_directory);
  const auto link = read_regular_file(tree.dir / "link");
  ASSERT_FALSE(link);
  // The options are left out here, so this also fixes the default: a final link is refused, with
  // the code that an open with O_NOFOLLOW gives for a link.
  EXPECT_EQ(link.error().error.code(), std::errc::too_many_symbolic_link_levels);
  const auto fifo = read_regular_file(tree.dir / "fifo");
  ASSERT_FALSE(fifo);
  // The code is empty because no system error lies behind this refusal. Callers must therefore go
  // by the kind and not expect a code with every failure.
  EXPECT_FALSE(fifo.error().error.code());
}

TEST(ReadRegularFile, AnUnreadableFileIsASystemFailure) {
  // Permission bits do not stop root, so under root the read would succeed and the test would
  // prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Tree tree;
  ::chmod((tree.dir / "file").c_str(), 0);
  const auto r = read_regular_file(tree.dir / "file");
  ASSERT_FALSE(r);
  // A file that exists but cannot be opened must not be reported as missing, or a caller might
  // treat it as absent.
  EXPECT_EQ(r.error().kind, RegularFailure::failed);
  EXPECT_EQ(r.error().error.code(), std::errc::permission_denied);
}

TEST(ReadRegularBeneath, NoLinkAndNoNameLeavesTheFolder) {
  Tree tree;
  // One descriptor is opened for resolving only and the other with the default access; names must
  // resolve beneath both alike.
  auto folder = open_folder(tree.dir / "sub", FolderAccess::resolve_only);
  ASSERT_TRUE(folder) << folder.error().message();
  auto top = open_folder(tree.dir.path());
  ASSERT_TRUE(top) << top.error().message();
  struct Case {
    int folder_fd;
    std::string name;
    Outcome want;
  };
  // Names with a dot part, an empty part or a leading slash are refused by their form, even where
  // they would end inside the folder: sub/../file is simply file, and ../sub/inner comes back to
  // where it began. Unlike the reader by path, this one also refuses a link on the way, as in
  // through/inner.
  const Case cases[] = {
      {top->get(), "file", gives("content")},
      {top->get(), "sub/inner", gives("inner")},
      {folder->get(), "inner", gives("inner")},
      {top->get(), "link", fails(RegularFailure::link)},
      {top->get(), "through/inner", fails(RegularFailure::link)},
      {top->get(), "dangling", fails(RegularFailure::link)},
      {top->get(), "fifo", fails(RegularFailure::not_regular)},
      {top->get(), "sub", fails(RegularFailure::not_regular)},
      {top->get(), "missing", fails(RegularFailure::missing)},
      {top->get(), "big", fails(RegularFailure::too_large)},
      {folder->get(), "../file", fails(RegularFailure::outside)},
      {top->get(), "sub/../file", fails(RegularFailure::outside)},
      {folder->get(), "../sub/inner", fails(RegularFailure::outside)},
      {top->get(), (tree.dir / "file").string(), fails(RegularFailure::outside)},
      {top->get(), "./file", fails(RegularFailure::outside)},
      {top->get(), "sub//inner", fails(RegularFailure::outside)},
      {top->get(), "", fails(RegularFailure::outside)},
  };
  for (const auto& c : cases) {
    expect_outcome(read_regular_beneath(c.folder_fd, c.name, 10), c.want, c.name);
    // The walk of kernels without openat2 opens the same (the cap is the reader's).
    auto walked = open_regular_by_names(c.folder_fd, c.name);
    // The walk only opens and knows no cap, so the 11-byte file that the reader finds too large
    // still opens here. Every other failure must have the same kind in both.
    const bool opens = c.want.content || c.want.failure == RegularFailure::too_large;
    EXPECT_EQ(walked.has_value(), opens) << "walk: " << c.name;
    if (!walked && !opens)
      EXPECT_EQ(walked.error().kind, c.want.failure) << "walk: " << c.name << ": " << walked.error().error.message();
  }
}

TEST(OpenRegularBeneath, GivesTheOpenedFilesMetadata) {
  Tree tree;
  auto top = open_folder(tree.dir.path(), FolderAccess::resolve_only);
  ASSERT_TRUE(top);
  auto opened = open_regular_beneath(top->get(), "sub/inner");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(S_ISREG(opened->meta.st_mode));
  // The content is the word inner, hence 5 bytes.
  EXPECT_EQ(opened->meta.st_size, 5);
  struct stat st {};
  ASSERT_EQ(::stat((tree.dir / "sub" / "inner").c_str(), &st), 0);
  // An equal inode number shows that the metadata belongs to the file that was asked for, not to
  // its folder or a namesake.
  EXPECT_EQ(opened->meta.st_ino, st.st_ino);
}

TEST(OpenFolder, RefusesWhatIsNoFolderAndFollowsLinksInItsOwnPath) {
  Tree tree;
  for (const auto access : {FolderAccess::list, FolderAccess::resolve_only}) {
    // A link in the folder's own path is followed, in contrast to open_folder_beneath, which stops
    // at one.
    EXPECT_TRUE(open_folder(tree.dir / "through", access));
    const auto file = open_folder(tree.dir / "file", access);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().code(), std::errc::not_a_directory);
    const auto missing = open_folder(tree.dir / "missing", access);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  }
}

TEST(OpenFolderBeneath, FollowsNoLinkAndSaysWhereItStopped) {
  Tree tree;
  // The shared tree has only one level of folders, so a second is added for the two-name case.
  std::filesystem::create_directory(tree.dir / "sub" / "deeper");
  auto root = open_folder(tree.dir.path());
  ASSERT_TRUE(root);
  struct Case {
    std::vector<std::string> names;
    std::optional<FolderFailure> failure;
    // This is the index in names of the part that stopped the walk. For sub, missing, more it is
    // 1, as sub opened and more was never reached.
    std::size_t at = 0;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"sub"}, std::nullopt},
      {{"sub", "deeper"}, std::nullopt},
      {{"through"}, FolderFailure::link, 0},
      {{"through", "inner"}, FolderFailure::link, 0},
      {{"dangling"}, FolderFailure::link, 0},
      {{"sub", "inner"}, FolderFailure::not_folder, 1},
      {{"fifo"}, FolderFailure::not_folder, 0},
      {{"sub", "missing", "more"}, FolderFailure::missing, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    auto folder = open_folder_beneath(root->get(), c.names);
    if (!c.failure) {
      ASSERT_TRUE(folder);
      // The result can be closed without closing the root, so an empty list of names must not hand
      // back the root's own number.
      EXPECT_NE(folder->get(), root->get()) << "a descriptor of its own, even for no names";
      continue;
    }
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, *c.failure);
    EXPECT_EQ(folder.error().at, c.at);
    EXPECT_TRUE(folder.error().error.code()) << "the system's code is kept";
  }
  // No open file has descriptor -1, so the system answers with a bad descriptor. That says nothing
  // about the names, and the kind is the general failure.
  const auto bad = open_folder_beneath(-1, std::vector<std::string>{"sub"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, FolderFailure::failed);
  EXPECT_EQ(bad.error().error.code(), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace tessarin::fs
