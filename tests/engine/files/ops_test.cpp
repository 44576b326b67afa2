// The workspace file requests through the service, on a plain folder
// space: reads (encodings, line endings, limits, links, outside paths),
// images in chunks, optimistic writes, moves and deletes with their
// revision checks, and listings with their cursors.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "engine/files/file_facts.hpp"
#include "engine/files/file_ops.hpp"
#include "engine/files/workspace_files.hpp"
#include "files_support.hpp"

namespace tessarin::engine::files {
namespace {

using testing::outcome_text;
using testing::write_file;

// Every test talks to one WorkspaceFiles service over a single plain folder registered as space
// "s1". The helpers run a request to its end and turn either outcome into text, JSON for an answer
// and error_text for a failure, so a test compares one string whichever way the call went. A
// refused write, move or delete can also be an answer with a status, which then arrives as JSON
// and not as error text.
struct Ops : testing::FilesTest {
  // canonical() needs a path that exists, so it is applied to the temporary folder and "ws" is
  // appended afterwards; the folder itself is only made in the constructor body.
  std::filesystem::path ws = std::filesystem::canonical(dir.path()) / "ws";
  std::shared_ptr<WorkspaceFiles> files;
  std::string checkout;
  api::WorkspaceTarget space{.chat_id = {}, .space_id = "s1", .checkout_path = {}};

  Ops() {
    std::filesystem::create_directories(ws);
    add_space("s1", ws);
    files = WorkspaceFiles::create({.targets = context, .executor = runtime.executor(), .clock = rt::system_clock()});
    // Worked out here from the device and the folder, independently of the service, so that
    // comparing it with the checkout_id in an answer is a real check.
    checkout = plain_folder_checkout_id(testing::test_device, ws);
  }
  // Runs before the base fixture is torn down, so the service stops while the executor it was
  // given still exists.
  ~Ops() override { files->shutdown(); }

  std::string read_json(const std::string& path, api::WorkspaceTarget target) {
    auto r = run(files->read_file({std::move(target), path}));
    return r ? json::write(*r) : testing::error_text(r.error());
  }
  std::string read_json(const std::string& path) { return read_json(path, space); }
  FileResult<api::WorkspaceFileText> read(const std::string& path) { return run(files->read_file({space, path})); }

  // The text is passed with LF endings whatever the ending argument says; that argument only
  // chooses what is put on disk. expected_hash stands for the version the caller believes it is
  // replacing.
  std::string write(const std::string& path, const std::string& text, const std::string& expected_hash,
                    api::WriteLineEnding ending = api::WriteLineEnding::Lf) {
    auto r = run(files->write_file({space, checkout, path, text, expected_hash, api::WriteEncoding::Utf8, ending}));
    return r ? json::write(*r) : testing::error_text(r.error());
  }
  // Uses lstat, so a link yields the revision of the link itself and not of its target. The value
  // is taken at the moment of the call, which makes move() and remove() send a current revision; a
  // test that wants a stale one has to call the service directly.
  std::string revision(const std::string& rel) {
    struct stat st {};
    ::lstat((ws / rel).c_str(), &st);
    return entry_revision(st);
  }
  std::string move(const std::string& from, const std::string& to, api::EntryKind kind = api::EntryKind::File) {
    auto r = run(files->move_entry({space, "op-1", checkout, from, to, revision(from), kind}));
    return r ? json::write(*r) : testing::error_text(r.error());
  }
  std::string remove(const std::string& path, bool recursive, api::EntryKind kind = api::EntryKind::File) {
    auto r = run(files->delete_entry({space, "op-2", checkout, path, revision(path), kind, recursive}));
    return r ? json::write(*r) : testing::error_text(r.error());
  }
  // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. A
  // failed request is recorded and an empty listing is returned, so the caller carries on.
  api::DirectoryListing list(const std::string& directory, std::optional<std::string> cursor = {},
                             bool ignored = false) {
    auto r = run(files->list_directory({space, directory, std::move(cursor), ignored}));
    EXPECT_TRUE(r) << outcome_text(r);
    return r ? *r : api::DirectoryListing{};
  }
};

TEST_F(Ops, ReadsDecodeTextAndExplainWhatIsReadOnly) {
  write_file(ws / "crlf.txt", "a\r\nb\r\n");
  write_file(ws / "mixed.txt", "a\r\nb\n");
  write_file(ws / "bom.txt", "\xEF\xBB\xBFhi");
  // The length is given explicitly because a string built from the bare literal would end at the
  // NUL and hold only "ok", which is plain text.
  write_file(ws / "bin.dat", std::string("ok\0no", 5));
  write_file(ws / "latin1.txt", "caf\xe9");
  write_file(ws / "empty.txt", "");
  // The three sizes sit at the edges of two limits. 1048576 bytes is still editable, one byte more
  // is returned whole but read-only, and 8388609 bytes, one over 8 MiB, comes back truncated.
  write_file(ws / "editable.txt", std::string(1048576, 'a'));
  write_file(ws / "big.txt", std::string(1048577, 'a'));
  write_file(ws / "huge.txt", std::string(8388609, 'a'));
  // The target lies inside the workspace and is readable by itself, so the read-only answer for
  // link.txt comes from its being a link and not from where it leads.
  std::filesystem::create_symlink("crlf.txt", ws / "link.txt");
  std::filesystem::create_directories(ws / "folder");

  auto crlf = read("crlf.txt");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->text, "a\nb\n");
  EXPECT_EQ(crlf->line_ending, api::LineEnding::Crlf);
  // Size and hash describe the bytes on disk, while the text is normalized: "a\r\nb\r\n" is 6
  // bytes, but the returned "a\nb\n" has 4. An editor must therefore send this hash back and not
  // one computed from the text it shows.
  EXPECT_EQ(crlf->size, 6u);
  EXPECT_EQ(crlf->content_hash, content_hash("a\r\nb\r\n"));
  EXPECT_EQ(crlf->checkout_id, checkout);
  // expect_in is looked for as a piece of the JSON, so a row naming several fields also pins their
  // order and that nothing stands between them. A path appears in more than one row where the
  // fields of interest are not neighbours.
  struct Case {
    std::string path;
    std::string expect_in;
  } cases[] = {
      {"mixed.txt", R"("lineEnding":"mixed","readOnlyReason":"mixedLineEndings")"},
      {"bom.txt", R"("text":"hi")"},
      {"bom.txt", R"("size":5,)"},
      {"bom.txt", R"("encoding":"utf8Bom")"},
      {"bin.dat", R"("encoding":"binary","readOnlyReason":"binary")"},
      {"latin1.txt", R"("encoding":"unsupported","readOnlyReason":"unsupportedEncoding")"},
      {"empty.txt", R"("text":"","contentHash":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","size":0)"},
      {"empty.txt", R"("encoding":"utf8","lineEnding":"none","truncated":false})"},
      {"editable.txt", R"("lineEnding":"none","truncated":false})"},
      {"big.txt", R"("lineEnding":"none","readOnlyReason":"tooLarge","truncated":false})"},
      {"huge.txt", R"("size":8388609,)"},
      {"huge.txt", R"("encoding":"unsupported","readOnlyReason":"tooLarge","truncated":true})"},
      {"link.txt", R"("encoding":"unsupported","readOnlyReason":"symlink","truncated":false})"},
      {"folder", R"("readOnlyReason":"notRegularFile")"},
      {"missing.txt", "NotFound: file not found"},
      {"/etc/passwd", "Invalid: path must be workspace-relative"},
  };
  for (const auto& c : cases) {
    auto got = read_json(c.path);
    EXPECT_NE(got.find(c.expect_in), std::string::npos) << c.path << ": " << got;
  }
  // A truncated read carries no hash. Since a write with an empty expected hash is refused, a
  // partly loaded file gives the editor nothing to save over the whole one with.
  EXPECT_EQ(read_json("huge.txt").find("contentHash"), std::string::npos);
}

// A chat's reads are routed from other devices: absolute paths inside the
// workspace are read, nothing elsewhere on the host is.
TEST_F(Ops, AChatNeverReadsAFileOutsideItsWorkspace) {
  write_file(ws / "in.txt", "inside");
  write_file(dir / "secret.txt", "secret");
  // The link's own path is inside the workspace, so comparing path prefixes alone would accept it;
  // the refusal below depends on where it resolves to.
  std::filesystem::create_symlink(dir / "secret.txt", ws / "to-secret");
  add_chat("c1", ws.string());
  api::WorkspaceTarget chat{.chat_id = "c1", .space_id = {}, .checkout_path = {}};
  // The request names the file by its absolute path, yet the answer reports it relative to the
  // workspace, as "in.txt".
  auto in = read_json((ws / "in.txt").string(), chat);
  EXPECT_NE(in.find(R"("path":"in.txt","text":"inside")"), std::string::npos) << in;
  EXPECT_EQ(read_json((dir / "secret.txt").string(), chat), "Outside: path is outside the workspace");
  EXPECT_EQ(read_json((ws / "to-secret").string(), chat), "Outside: path is outside the workspace");
  EXPECT_EQ(read_json("/etc/passwd", chat), "Outside: path is outside the workspace");
  // Whether a file elsewhere exists is not told either.
  EXPECT_EQ(read_json((dir / "no-such-file").string(), chat), "Outside: path is outside the workspace");
  // The same trailing slash gives two different answers: outside the workspace the path is refused
  // as outside, while inside it the spelling is named as the problem. The more detailed errors,
  // NotFound among them, are kept for paths within the workspace.
  EXPECT_EQ(read_json("/etc/", chat), "Outside: path is outside the workspace");
  EXPECT_EQ(read_json((ws / "missing.txt").string(), chat), "NotFound: file not found");
  EXPECT_EQ(read_json((ws / "in.txt/").string(), chat), "Invalid: path must be workspace-relative");
  write_file(dir / "secret.png", "png");
  // Images go through a separate request, so the boundary is checked again here. The name ends in
  // .png to get past the format check, which would otherwise answer first.
  auto image = run(files->read_image({chat, (dir / "secret.png").string(), checkout, 0, std::nullopt}));
  EXPECT_EQ(outcome_text(image), "Outside: path is outside the workspace");
}

TEST_F(Ops, ImagesComeInChunksTiedToOneVersion) {
  // One byte more than a chunk of 393216. That chunk size is divisible by 3, so a full chunk
  // encodes to base64 without padding, and the second chunk holds a single byte.
  std::string bytes(393217, 'x');
  write_file(ws / "pic.PNG", bytes);
  auto first = run(files->read_image({space, "pic.PNG", checkout, 0, std::nullopt}));
  ASSERT_TRUE(first) << outcome_text(first);
  // The content is nothing but the letter x, so the type can only come from the file name, and the
  // upper-case extension counts as well.
  EXPECT_EQ(first->mime_type, "image/png");
  EXPECT_EQ(first->next_offset, 393216u);
  EXPECT_FALSE(first->done);
  auto second = run(files->read_image({space, "pic.PNG", checkout, 393216, first->content_hash}));
  ASSERT_TRUE(second);
  // The base64 form of the one remaining "x".
  EXPECT_EQ(second->data, "eA==");
  EXPECT_TRUE(second->done);
  // Any chunk after the first has to name the version it continues; without the hash, pieces of
  // two versions could be joined into one picture.
  EXPECT_EQ(outcome_text(run(files->read_image({space, "pic.PNG", checkout, 393216, std::nullopt}))),
            "Invalid: Image continuation requires a content hash");
  // The file grows to 393218 bytes, so offset 393216 is still within it and only the differing
  // hash can cause the refusal.
  write_file(ws / "pic.PNG", bytes + "y");
  EXPECT_EQ(outcome_text(run(files->read_image({space, "pic.PNG", checkout, 393216, first->content_hash}))),
            "Io: Image changed between chunks; reload preview");
  // The offset is far past the end, but the missing hash is what gets reported, so that check
  // comes before the offset is weighed.
  EXPECT_EQ(outcome_text(run(files->read_image({space, "pic.PNG", checkout, 999999, std::nullopt}))),
            "Invalid: Image continuation requires a content hash");
  // The file does not exist, yet the answer is about the format: the extension is judged before
  // anything is looked up.
  EXPECT_EQ(outcome_text(run(files->read_image({space, "missing.heic", checkout, 0, std::nullopt}))),
            "Unsupported: Unsupported workspace image format");
  // An empty checkout id counts as a mismatch, not as a request without one.
  EXPECT_EQ(outcome_text(run(files->read_image({space, "pic.PNG", "", 0, std::nullopt}))),
            "Outside: Workspace changed before image read");
  write_file(ws / "huge.png", std::string(8388609, 'x'));
  EXPECT_EQ(outcome_text(run(files->read_image({space, "huge.png", checkout, 0, std::nullopt}))),
            "Unsupported: Image exceeds 8 MiB preview limit");
}

TEST_F(Ops, WritesRespectTheRevisionTheEditorRead) {
  write_file(ws / "a.txt", "one\n");
  // Kept for the whole test. After the first successful save it is out of date, which the later
  // calls make use of.
  auto read_hash = *read("a.txt")->content_hash;
  // The editor sends LF text and asks for CRLF, so "two\n" is stored as "two\r\n". The returned
  // hash is that of the stored bytes, ready to be the expected hash of the next save.
  auto written = write("a.txt", "two\n", read_hash, api::WriteLineEnding::Crlf);
  EXPECT_NE(written.find(R"({"status":"written","file":{"path":"a.txt","contentHash":")" + content_hash("two\r\n")),
            std::string::npos)
      << written;
  EXPECT_EQ(test::read_file(ws / "a.txt"), "two\r\n");
  // A stale save is refused with the file's current hash, never merged.
  auto stale = write("a.txt", "three\n", read_hash);
  EXPECT_NE(stale.find(R"({"status":"conflict","reason":"changed","currentContentHash":")" + content_hash("two\r\n")),
            std::string::npos)
      << stale;
  EXPECT_EQ(test::read_file(ws / "a.txt"), "two\r\n");
  // A file that has vanished is a conflict and is not created anew; otherwise a late save would
  // bring back what someone else deleted.
  EXPECT_EQ(write("gone.txt", "x\n", read_hash), R"({"status":"conflict","reason":"deleted"})");
  EXPECT_FALSE(std::filesystem::exists(ws / "gone.txt"));
  // This and the next three calls pass a hash that is stale or empty, and still none of them
  // answers with a conflict: the request itself is checked before it is compared with the file.
  EXPECT_EQ(write("a.txt", "x\r\n", read_hash), "Invalid: write text must use normalized LF line endings");
  EXPECT_EQ(write("a.txt", std::string("x\0", 2), read_hash), "Invalid: write text must not contain NUL bytes");
  EXPECT_EQ(write("a.txt", "x", ""), "Invalid: expectedContentHash must not be empty");
  // The limit applies to what would be written. The text has only 524289 characters, but each
  // newline becomes two bytes, which makes 1048578 and passes the limit of 1048576.
  EXPECT_EQ(write("a.txt", std::string(524289, '\n'), read_hash, api::WriteLineEnding::Crlf),
            "Unsupported: write exceeds the 1048576-byte editable limit");
  // The link leads to a regular file in the same folder. Saving through it is still a conflict, so
  // the link is neither followed nor overwritten.
  std::filesystem::create_symlink("a.txt", ws / "l.txt");
  EXPECT_EQ(write("l.txt", "x", read_hash), R"({"status":"conflict","reason":"replaced"})");
  // After one save and a run of refusals, no temporary file may be left in the folder.
  for (const auto& e : std::filesystem::directory_iterator(ws))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tessarin-save-")) << e.path();
  // The hash is the current one, so the foreign checkout id is the only thing that can stop this
  // write.
  auto wrong = run(files->write_file({space, "other", "a.txt", "x", content_hash("two\r\n"), api::WriteEncoding::Utf8,
                                      api::WriteLineEnding::Lf}));
  EXPECT_EQ(outcome_text(wrong), "Outside: Workspace changed since this file was opened. Switch back to save your edits.");
}

TEST_F(Ops, SavesKeepThePermissionBits) {
  write_file(ws / "x.sh", "run\n");
  ::chmod((ws / "x.sh").c_str(), 0751);
  // An ASSERT, because the mode check below would also pass if the save had been refused and the
  // old file left alone.
  ASSERT_NE(write("x.sh", "run2\n", content_hash("run\n")).find("written"), std::string::npos);
  struct stat st {};
  ::stat((ws / "x.sh").c_str(), &st);
  // The mask drops the file type and keeps the permission and special bits. 0751 is a mode that a
  // newly created file would hardly get by default, so a save that lost the bits would show.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST_F(Ops, MovesAndDeletesCheckTheEntryAndNeverReplace) {
  write_file(ws / "a.txt", "a");
  write_file(ws / "b.txt", "b");
  write_file(ws / "dir" / "in.txt", "in");
  // The destination is an existing file, and a plain rename would silently replace it; the check
  // after this one makes sure its content survived.
  EXPECT_EQ(move("a.txt", "b.txt"),
            R"x({"status":"rejected","operationId":"op-1","reason":"destinationExists","message":"File exists (os error 17)"})x");
  EXPECT_EQ(test::read_file(ws / "b.txt"), "b");
  EXPECT_NE(move("dir", "dir/sub", api::EntryKind::Directory).find("Cannot move an entry into itself"), std::string::npos);
  // Doubled slashes are accepted by the path parser, as "a//b/" is, but a move's destination has
  // to be spelled exactly.
  EXPECT_NE(move("a.txt", "dir//a.txt").find("Invalid destination spelling"), std::string::npos);
  EXPECT_NE(move("a.txt", "nope/a.txt").find(R"("reason":"invalidDestination")"), std::string::npos);
  EXPECT_NE(move("a.txt", "../a.txt").find(R"("reason":"invalidPath")"), std::string::npos);
  // The revision is current and only the kind is wrong: a folder is announced as a file. That is
  // reported as a changed source, since the caller's view of the entry no longer fits.
  EXPECT_NE(move("dir", "x", api::EntryKind::File).find(R"("reason":"sourceChanged")"), std::string::npos);
  auto moved = move("a.txt", "dir/c.txt");
  EXPECT_NE(moved.find(R"({"status":"applied","operationId":"op-1","checkoutId":")" + checkout), std::string::npos)
      << moved;
  EXPECT_NE(moved.find(R"("change":{"operationId":"op-1","kind":"renamed","path":"dir/c.txt","oldPath":"a.txt"})"),
            std::string::npos);
  // The answer carries the revision of the entry under its new name, so a client can go on to move
  // or delete it without listing again.
  EXPECT_NE(moved.find(R"("mutationRevision":")" + revision("dir/c.txt")), std::string::npos);
  EXPECT_EQ(test::read_file(ws / "dir" / "c.txt"), "a");

  EXPECT_NE(remove("dir", false, api::EntryKind::Directory).find("Deleting a folder requires recursive confirmation"),
            std::string::npos);
  // Called directly because remove() would fill in the current revision. A rejection is a regular
  // answer with a status, which is why the result is dereferenced and not read as an error.
  auto stale = run(files->delete_entry({space, "op-2", checkout, "b.txt", "stale", api::EntryKind::File, false}));
  EXPECT_NE(json::write(*stale).find("Entry changed; refresh before trying again"), std::string::npos);
  auto empty = run(files->delete_entry({space, "op-2", "", "b.txt", revision("b.txt"), api::EntryKind::File, false}));
  EXPECT_NE(json::write(*empty).find("Workspace changed; refresh before deleting"), std::string::npos);
  // The folder still holds in.txt and the c.txt moved there, so this deletes a tree that is not
  // empty. The answer is compared whole: unlike a move it has no mutationRevision, as nothing is
  // left to have one.
  EXPECT_EQ(remove("dir", true, api::EntryKind::Directory),
            R"({"status":"applied","operationId":"op-2","checkoutId":")" + checkout +
                R"(","change":{"operationId":"op-2","kind":"removed","path":"dir"}})");
  EXPECT_FALSE(std::filesystem::exists(ws / "dir"));
  std::filesystem::create_symlink("b.txt", ws / "link");
  EXPECT_NE(remove("link", false).find("Links and special files cannot be mutated"), std::string::npos);
  // The refusal must not have reached through the link to its target either.
  EXPECT_TRUE(std::filesystem::exists(ws / "b.txt"));
  auto long_id = std::string(129, 'o');
  auto bad_id = run(files->delete_entry({space, long_id, checkout, "b.txt", revision("b.txt"), api::EntryKind::File, false}));
  EXPECT_NE(json::write(*bad_id).find("Invalid operation identity"), std::string::npos);
}

TEST_F(Ops, ListingsSortPageAndNoticeChangesBetweenPages) {
  std::filesystem::create_directories(ws / "B");
  std::filesystem::create_directories(ws / ".git");
  write_file(ws / "README", "");
  // Differs from README only in letter case, so this test needs a file system that keeps the two
  // apart.
  write_file(ws / "readme", "");
  // Only the first of these two names counts as a cut save and is hidden; the .txt one shares the
  // prefix but is a user's file and has to be listed.
  write_file(ws / ".tessarin-save-1.tmp", "");
  write_file(ws / ".tessarin-save-1.txt", "");
  std::filesystem::create_symlink("README", ws / "a-link");
  auto first = list("");
  std::vector<std::string> names;
  for (const auto& e : first.entries) names.push_back(e.name);
  // Folders come first, then files, then links, so "a-link" is last although its name would sort
  // ahead of README. The .git folder and the .tmp file are absent.
  EXPECT_EQ(names, (std::vector<std::string>{"B", ".tessarin-save-1.txt", "README", "readme", "a-link"}));
  EXPECT_EQ(first.checkout_id, checkout);
  // The last entry is the link. It has no revision to send with a move or delete, in line with
  // links being refused there.
  EXPECT_FALSE(first.entries.back().mutation_revision);
  EXPECT_TRUE(first.entries.back().read_only);

  // One entry more than a page of 500, so the second page holds exactly one and then ends.
  for (int i = 0; i < 501; ++i) write_file(ws / "many" / ("f" + std::to_string(i)), "");
  // The trailing slash is dropped in the answer, and the cursor from this page is accepted below
  // for "many" without it.
  auto page1 = list("many/");
  EXPECT_EQ(page1.directory, "many");
  ASSERT_EQ(page1.entries.size(), 500u);
  ASSERT_TRUE(page1.next_cursor);
  auto page2 = list("many", page1.next_cursor);
  EXPECT_EQ(page2.entries.size(), 1u);
  EXPECT_FALSE(page2.next_cursor);
  // Unlike list(), this returns the outcome as text without recording a failure, so refusals can
  // be compared.
  auto again = [&](const std::string& directory, std::optional<std::string> cursor, bool ignored = false) {
    return outcome_text(run(files->list_directory({space, directory, std::move(cursor), ignored})));
  };
  std::string upper = *page1.next_cursor;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // A cursor is read without regard to letter case. This has to run before the folder is changed
  // below, after which the same cursor is refused.
  EXPECT_EQ(again("many", upper), "ok");
  // The cursor is tied to the options it was made with: including ignored entries changes what is
  // listed, so a position in one listing means nothing in the other.
  EXPECT_EQ(again("many", page1.next_cursor, true),
            "Invalid: directory cursor does not match this request; restart listing");
  EXPECT_EQ(again("many", "abc"), "Invalid: invalid directory cursor");
  // An empty cursor is an error and does not start again at the first page; only an absent one
  // does that.
  EXPECT_EQ(again("many", ""), "Invalid: invalid directory cursor");
  write_file(ws / "many" / "new", "");
  EXPECT_EQ(again("many", page1.next_cursor), "Invalid: directory changed between pages; restart listing");
  std::filesystem::create_symlink(dir.path(), ws / "out");
  EXPECT_EQ(again("out", std::nullopt), "Unsupported: symlink directories cannot be traversed");
}

TEST_F(Ops, ListingsHideOrFlagIgnoredEntriesInsideARepository) {
  auto repo_dir = dir / "repo";
  std::filesystem::create_directories(repo_dir);
  // The ignore rules are tested in a real repository, apart from the plain workspace, so the page
  // function is called directly and the service is not involved.
  test::git_ok(repo_dir, {"init", "-q"});
  write_file(repo_dir / ".gitignore", "node_modules/\n");
  std::filesystem::create_directories(repo_dir / "node_modules");
  write_file(repo_dir / "src.txt", "");
  // Nothing sets this flag, so neither listing is cancelled.
  auto never = new_cancel_flag();
  auto hidden = list_directory_page(repo_dir, *WorkspacePath::parse("", true), false, std::nullopt, never);
  ASSERT_TRUE(hidden);
  for (const auto& e : hidden->entries) EXPECT_NE(e.name, "node_modules");
  auto shown = list_directory_page(repo_dir, *WorkspacePath::parse("", true), true, std::nullopt, never);
  ASSERT_TRUE(shown);
  // Stays false if node_modules is missing from the listing, so the final check covers both that
  // the entry is shown and that it is marked.
  bool flagged = false;
  for (const auto& e : shown->entries) {
    if (e.name == "node_modules") flagged = e.ignored;
    else EXPECT_FALSE(e.ignored) << e.name;
  }
  EXPECT_TRUE(flagged);
}

// A guard outlives the request that took it (a dropped save's file work
// still holds its locks): while it is held, the table hands out that same
// lock, never a fresh one that would let a discard or a second save in.
TEST_F(Ops, ALockHeldByAGuardAloneIsTheOneHandedOut) {
  // The pointer returned by checkout_lock() is a temporary and is gone after this statement. From
  // here on the guard alone keeps the lock alive, which is the case under test.
  auto read = rt::block_on(runtime, files->checkout_lock(checkout)->read());
  ASSERT_TRUE(read);
  auto file = rt::block_on(runtime, files->file_write_lock(checkout, "a.txt")->lock());
  ASSERT_TRUE(file);
  (void)files->checkout_lock("another");  // a lookup prunes the idle entries
  // With a fresh lock this would succeed. The reader taken above must block the writer while still
  // letting another reader in.
  EXPECT_FALSE(files->checkout_lock(checkout)->try_write());
  EXPECT_TRUE(files->checkout_lock(checkout)->try_read());
  // Write locks are kept per file: a.txt is held, while b.txt in the same checkout is free.
  EXPECT_FALSE(files->file_write_lock(checkout, "a.txt")->try_lock());
  EXPECT_TRUE(files->file_write_lock(checkout, "b.txt")->try_lock());
  read->unlock();
  file->unlock();
  // Succeeds only once every reader is gone, including the one from try_read() above, whose guard
  // ended with its own statement.
  EXPECT_TRUE(files->checkout_lock(checkout)->try_write());
  EXPECT_TRUE(files->file_write_lock(checkout, "a.txt")->try_lock());
}

// A letter-case rename passes through a name of its own, which neither the
// listings hide nor the sweep of cut saves takes: cut between its steps,
// the user's entry stays in sight under it.
TEST(TempNames, ARenamesPassingNameIsNoSaveTemporary) {
  // Checks the generator against the recognizer: if the two drifted apart, the leftovers of cut
  // saves would turn up in listings.
  EXPECT_TRUE(is_temp_save_file(temp_save_name()));
  EXPECT_FALSE(is_temp_save_file(temp_rename_name()));
  EXPECT_TRUE(temp_rename_name().starts_with(".tessarin-rename-"));
}

TEST(LineEndings, Classification) {
  EXPECT_EQ(classify_line_endings(""), api::LineEnding::None);
  EXPECT_EQ(classify_line_endings("ab"), api::LineEnding::None);
  EXPECT_EQ(classify_line_endings("a\nb"), api::LineEnding::Lf);
  EXPECT_EQ(classify_line_endings("a\r\nb\r\n"), api::LineEnding::Crlf);
  EXPECT_EQ(classify_line_endings("a\r\nb\n"), api::LineEnding::Mixed);
  // A carriage return without a newline is neither ending and counts as mixed. A read reports
  // mixed endings as read-only, so such a file is not rewritten with one uniform ending.
  EXPECT_EQ(classify_line_endings("a\rb"), api::LineEnding::Mixed);
}

}  // namespace
}  // namespace tessarin::engine::files
