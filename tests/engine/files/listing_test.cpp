// Folder listings in depth: git's ignore rules (nested files, negations,
// ignored folders, info/exclude) checked against git itself, the listing
// order of names that differ in case and script, and a folder large enough
// to be looked at on several threads, whose every entry must carry its own
// metadata and whose cursor fingerprint is recomputed here from the disk.
#include <sys/stat.h>

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "engine/files/file_facts.hpp"
#include "engine/files/file_ops.hpp"
#include "engine/files/workspace_files.hpp"
#include "files_support.hpp"

namespace tessarin::engine::files {
namespace {

using testing::error_text;
using testing::write_file;

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Listings : testing::FilesTest {
  std::filesystem::path top = std::filesystem::canonical(dir.path());
  std::shared_ptr<WorkspaceFiles> files =
      WorkspaceFiles::create({.targets = context, .executor = runtime.executor(), .clock = rt::system_clock()});
  ~Listings() override { files->shutdown(); }

  // Every page of a folder through the service, or the first error.
  FileResult<std::vector<api::DirectoryEntry>> all_pages(const std::string& space, const std::string& folder,
                                                         bool include_ignored) {
    std::vector<api::DirectoryEntry> out;
    std::optional<std::string> cursor;
    do {
      auto page = run(files->list_directory(
          {{.chat_id = {}, .space_id = space, .checkout_path = {}}, folder, cursor, include_ignored}));
      if (!page) return std::unexpected(page.error());
      for (auto& e : page->entries) out.push_back(std::move(e));
      cursor = page->next_cursor;
    } while (cursor);
    return out;
  }

  // The same listing as JSON text through the service, and its first page
  // called directly; all must agree.
  std::vector<std::string> listed(const std::string& space, const std::filesystem::path& root, const std::string& folder,
                                  bool include_ignored) {
    auto pages = all_pages(space, folder, include_ignored);
    EXPECT_TRUE(pages) << (pages ? "" : error_text(pages.error()));
    std::vector<std::string> texts;
    for (const auto& e : pages.value_or(std::vector<api::DirectoryEntry>{})) texts.push_back(json::write(e));
    // Alone on this thread, and with as many helpers as a listing takes.
    rt::Runtime many(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 12});
    for (const auto& fan_out : {FanOut(), FanOut(many.executor())}) {
      auto direct = list_directory_page(root, *WorkspacePath::parse(folder, true), include_ignored, std::nullopt,
                                        new_cancel_flag(), fan_out);
      EXPECT_TRUE(direct);
      if (!direct) continue;
      for (std::size_t i = 0; i < direct->entries.size() && i < texts.size(); ++i)
        EXPECT_EQ(json::write(direct->entries[i]), texts[i]) << "entry " << i << " of " << folder;
      EXPECT_EQ(direct->entries.size(), std::min<std::size_t>(texts.size(), 500));
    }
    return texts;
  }
};

std::vector<std::string> names_of(const std::vector<api::DirectoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST_F(Listings, IgnoredEntriesAreThoseGitItselfIgnores) {
  const auto repo = top / "repo";
  std::filesystem::create_directories(repo);
  test::git_ok(repo, {"init", "-q"});
  write_file(repo / ".gitignore", "*.log\n!keep.log\nbuild/\n/only-top.txt\nnotes\n");
  write_file(repo / ".git" / "info" / "exclude", "excluded.txt\n");
  for (const char* name : {"a.log", "keep.log", "only-top.txt", "excluded.txt", "src.txt", "build/out.o",
                           "build/deep/x.txt", "sub/.gitignore", "sub/x.tmp", "sub/important.tmp", "sub/only-top.txt",
                           "sub/b.log", "sub/keep.log", "sub/build/y.o", "sub/notes/n.txt", "sub/deeper/z.tmp",
                           "sub/deeper/kept.txt"})
    write_file(repo / name, "x");
  write_file(repo / "sub" / ".gitignore", "*.tmp\n!important.tmp\n");
  write_file(repo / "sub2" / "build", "a file named like an ignored folder");
  add_space("repo", repo);

  struct Case {
    std::string folder;
    std::vector<std::string> visible;  // without includeIgnored, in listing order
  } cases[] = {
      {"", {"sub", "sub2", ".gitignore", "keep.log", "src.txt"}},
      {"sub", {"deeper", ".gitignore", "important.tmp", "keep.log", "only-top.txt"}},
      {"sub/deeper", {"kept.txt"}},
      {"sub2", {"build"}},
      {"build", {}},
      {"sub/notes", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto hidden = all_pages("repo", c.folder, false);
    ASSERT_TRUE(hidden);
    EXPECT_EQ(names_of(*hidden), c.visible);

    // With includeIgnored every entry is listed, flagged exactly as git
    // check-ignore decides, and the unflagged ones are the visible ones.
    auto shown = all_pages("repo", c.folder, true);
    ASSERT_TRUE(shown);
    std::vector<std::string> args = {"check-ignore", "--"};
    for (const auto& e : *shown) args.push_back(e.path);
    auto git = test::run_git_sync(repo, args);
    ASSERT_NE(git.status, 128) << git.err;
    std::set<std::string> git_ignored;
    std::string line;
    for (char ch : git.out) {
      if (ch != '\n') {
        line += ch;
        continue;
      }
      git_ignored.insert(line);
      line.clear();
    }
    std::vector<std::string> unflagged;
    for (const auto& e : *shown) {
      EXPECT_EQ(e.ignored, git_ignored.count(e.path) == 1) << e.path;
      if (!e.ignored) unflagged.push_back(e.name);
    }
    EXPECT_EQ(unflagged, c.visible);
    EXPECT_EQ(listed("repo", repo, c.folder, true).size(), shown->size());
  }
}

TEST_F(Listings, OrderIsKindThenFullLowerCaseThenBytes) {
  const auto ws = top / "order";
  // Lower-cased and compared as UTF-8 bytes: digits and "_" before letters,
  // ASCII before other scripts, ß (C3 9F) before ä (C3 A4) before é (C3 A9),
  // and of two names equal in lower case the upper-case one first.
  const std::vector<std::string> files_in_order = {"10",     "9",          "_x",         "apple",         "README",
                                                   "readme", "SS",         "zeta",       "\xC3\x9F",      "\xC3\x84pfel",
                                                   "\xC3\x89" "clair", "\xC3\xA9" "clair"};
  for (auto it = files_in_order.rbegin(); it != files_in_order.rend(); ++it) write_file(ws / *it, "");
  std::filesystem::create_directories(ws / "Zdir");
  std::filesystem::create_directories(ws / "adir");
  std::filesystem::create_symlink("README", ws / "Alink");
  std::filesystem::create_symlink("missing", ws / "broken");
  add_space("order", ws);

  auto entries = all_pages("order", "", false);
  ASSERT_TRUE(entries);
  std::vector<std::string> expected = {"adir", "Zdir"};
  expected.insert(expected.end(), files_in_order.begin(), files_in_order.end());
  expected.insert(expected.end(), {"Alink", "broken"});
  EXPECT_EQ(names_of(*entries), expected);
  listed("order", ws, "", false);

  auto cancelled = new_cancel_flag();
  cancelled->store(true);
  auto stopped = list_directory_page(ws, *WorkspacePath::parse("", true), false, std::nullopt, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(error_text(stopped.error()), "Io: directory listing cancelled");
}

// Large enough to be split over threads: entries must keep their own
// metadata whatever thread looked at them, pages must join up, and the
// fingerprint must be the digest of the folder as the disk shows it.
TEST_F(Listings, ALargeFolderListsEveryEntryWithItsOwnMetadata) {
  const auto repo = top / "big-repo";
  const auto big = repo / "big";
  std::filesystem::create_directories(big);
  test::git_ok(repo, {"init", "-q"});
  write_file(repo / ".gitignore", "*7.bin\n");
  std::set<std::string> want_ignored;
  for (int i = 0; i < 2600; ++i) {
    const auto name = (i % 3 ? "F-" : "f-") + std::to_string(i) + (i % 2 ? ".txt" : ".bin");
    write_file(big / name, std::string(static_cast<std::size_t>(i % 251), 'x'));
    if (name.ends_with("7.bin")) want_ignored.insert(name);
  }
  for (int i = 0; i < 300; ++i) std::filesystem::create_directories(big / ("d-" + std::to_string(i)));
  for (int i = 0; i < 300; ++i)
    std::filesystem::create_symlink(i % 2 ? "d-1" : "nowhere", big / ("l-" + std::to_string(i)));
  add_space("big", repo);

  auto shown = listed("big", repo, "big", true);
  ASSERT_EQ(shown.size(), 3200u);
  auto entries = all_pages("big", "big", true);
  ASSERT_TRUE(entries);
  std::set<std::string> seen, flagged;
  for (const auto& e : *entries) {
    struct stat st {};
    ASSERT_EQ(::lstat((repo / e.path).c_str(), &st), 0) << e.path;
    EXPECT_TRUE(seen.insert(e.name).second) << e.name;
    EXPECT_EQ(e.path, "big/" + e.name);
    EXPECT_EQ(e.kind, entry_kind(st)) << e.path;
    EXPECT_EQ(e.size, S_ISREG(st.st_mode) ? std::optional<std::uint64_t>(st.st_size) : std::nullopt) << e.path;
    if (S_ISLNK(st.st_mode)) EXPECT_FALSE(e.mutation_revision) << e.path;
    else EXPECT_EQ(e.mutation_revision, entry_revision(st)) << e.path;
    EXPECT_EQ(e.read_only, !S_ISREG(st.st_mode)) << e.path;
    if (e.ignored) flagged.insert(e.name);
  }
  EXPECT_EQ(flagged, want_ignored);
  auto hidden = all_pages("big", "big", false);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->size(), 3200u - want_ignored.size());

  // The cursor's fingerprint: SHA-256 over path, 0, kind rank, size and
  // modification time (little-endian) of every entry in listing order.
  auto first = run(files->list_directory({{.chat_id = {}, .space_id = "big", .checkout_path = {}}, "big", {}, true}));
  ASSERT_TRUE(first && first->next_cursor);
  std::string bytes;
  for (const auto& e : *entries) {
    struct stat st {};
    ::lstat((repo / e.path).c_str(), &st);
    bytes += e.path;
    bytes += '\0';
    bytes += static_cast<char>(e.kind == api::EntryKind::Directory ? 0 : e.kind == api::EntryKind::File ? 1 : 2);
    std::uint64_t size = e.size.value_or(0);
    std::int64_t mtime = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>(size >> (8 * i));
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>(static_cast<std::uint64_t>(mtime) >> (8 * i));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  EXPECT_EQ(from_hex(*first->next_cursor),
            R"({"version":1,"directory":"big","includeIgnored":true,"offset":500,"fingerprint":")" +
                to_hex(std::string_view(reinterpret_cast<const char*>(digest), n)) + R"("})");
}

// Past 50,000 entries the listing keeps the first 50,000 and says so; a
// cursor made here for the last page reaches them.
TEST_F(Listings, AFolderBeyondTheLimitIsTruncated) {
  const auto ws = top / "huge";
  std::filesystem::create_directories(ws);
  for (int i = 0; i < 50001; ++i) write_file(ws / std::to_string(i), "");
  add_space("huge", ws);
  api::WorkspaceTarget target{.chat_id = {}, .space_id = "huge", .checkout_path = {}};
  auto first = run(files->list_directory({target, "", {}, false}));
  ASSERT_TRUE(first && first->next_cursor);
  EXPECT_TRUE(first->truncated);
  auto state = from_hex(*first->next_cursor);
  const std::string from = R"("offset":500,)";
  state.replace(state.find(from), from.size(), R"("offset":49950,)");
  auto last = run(files->list_directory({target, "", to_hex(state), false}));
  ASSERT_TRUE(last) << error_text(last.error());
  EXPECT_EQ(last->entries.size(), 50u);
  EXPECT_FALSE(last->next_cursor);
  EXPECT_TRUE(last->truncated);
}

}  // namespace
}  // namespace tessarin::engine::files
