// The design file rules on a real checkout: path text, the designs/ rule
// with links in and out, MIME types and size limits, export names and
// folders, the canvas hash flow, and links swapped in while calls run.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/read_file.hpp"
#include "engine/design/design_files.hpp"
#include "engine/design/design_paths.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::design {
namespace {

// Checks the design file rules against real folders and links in a temporary checkout. Paths are
// first tested as text, then resolved on disk, read whole or in pieces, and written as exports or
// as the canvas. Errors are compared by their full text in most tables, since that wording is part
// of what is being pinned. The last test changes links from a second thread while reads and writes
// run, to show that the rules hold when the folder moves underneath a call.
std::string text_of(const DesignError& e) { return e.text(); }

// The checkout is a subfolder of the temporary folder, so its siblings serve as places outside the
// checkout that are still cleaned up. root is derived from dir and must stay declared after it.
struct Checkout : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path root = dir.path() / "checkout";
  void SetUp() override { std::filesystem::create_directories(root / "designs"); }
  void put(const std::string& rel, const std::string& text) { test::write_file(root / rel, text); }
  // Makes a file of an exact length by seeking to the last position and writing a single byte
  // there. For 5 MiB + 1 it seeks to 5242880 and writes one byte, which gives 5242881. The size
  // must be at least 1.
  void put_size(const std::string& rel, std::size_t size) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream out(root / rel, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(size) - 1);
    out.put('x');
  }
};

TEST(DesignPaths, NormaliseAndRefuseTable) {
  struct Case {
    std::string input;
    std::string rel_or_error;
    bool ok;
  };
  // Blanks around the path are trimmed, backslashes count as slashes, and empty and "." parts drop
  // out, which is why " ./ " ends up as no path at all. A ".." is refused even where the path
  // would end up back inside. The NUL row passes its length, 11, because a plain literal would be
  // cut off at the NUL.
  const std::vector<Case> cases{
      {"  designs//./home.html ", "designs/home.html", true},
      {"./designs//home.html", "designs/home.html", true},
      {"designs\\pages\\a.html", "designs/pages/a.html", true},
      {"", "A design path is required", false},
      {" ./ ", "A design path is required", false},
      {std::string("designs/a\0b", 11), "The path contains a NUL byte", false},
      {"/etc/passwd", "/etc/passwd is absolute; use a path relative to the checkout, like designs/home.html", false},
      {"\\x.html", "\\x.html is absolute; use a path relative to the checkout, like designs/home.html", false},
      {"designs/../designs/home.html", "designs/../designs/home.html leaves the checkout; `..` is not allowed", false},
      {"C:/x.html", "C:/x.html is not a checkout-relative path", false},
      {"designs/a:b.html", "designs/a:b.html is not a checkout-relative path", false},
  };
  for (const auto& c : cases) {
    auto r = normalize_path(c.input);
    if (c.ok) {
      ASSERT_TRUE(r) << c.input << ": " << text_of(r.error());
      EXPECT_EQ(r->rel, c.rel_or_error);
    } else {
      ASSERT_FALSE(r) << c.input;
      // Refusals quote the path as it was given, before any tidying, so the reader recognises it.
      EXPECT_EQ(text_of(r.error()), c.rel_or_error);
      // Bad path text counts as an invalid request, unlike a well-formed path whose file is
      // missing.
      EXPECT_TRUE(r.error().is_invalid());
    }
  }
}

TEST(DesignPaths, TheDesignsRule) {
  // At least one name must follow "designs/", and the nested row shows that deeper folders are
  // allowed.
  for (std::string_view yes : {"designs/a", "designs/home.html", "designs/x/y.png"}) EXPECT_TRUE(is_design_path(yes)) << yes;
  // The rows differ from a good path in one way each: nothing after the folder, another case, a
  // parent folder in front, a dot name as folder or file, and a longer folder name with the same
  // start.
  for (std::string_view no : {"designs", "designs/", "Designs/home.html", "src/designs/a.html", "designs/.cache/a.png",
                              "designs/.env", "designsx/a.html"})
    EXPECT_FALSE(is_design_path(no)) << no;
}

TEST(DesignPaths, MimeTable) {
  // The extension is matched without regard to case.
  EXPECT_EQ(mime_for("designs/a.HTML"), "text/html");
  EXPECT_EQ(mime_for("a.mjs"), "text/javascript");
  EXPECT_EQ(mime_for("a.svg"), "image/svg+xml");
  EXPECT_EQ(mime_for("a.woff2"), "font/woff2");
  EXPECT_EQ(mime_for("a.webm"), "video/webm");
  // A name without an extension and one with an unknown extension get the same general type.
  EXPECT_EQ(mime_for("Makefile"), "application/octet-stream");
  EXPECT_EQ(mime_for("a.exe"), "application/octet-stream");
  // The limit follows from the MIME type: 25 MiB for this image type, 5 MiB for HTML.
  EXPECT_EQ(asset_limit("image/png"), 25u * 1024 * 1024);
  EXPECT_EQ(asset_limit("text/html"), 5u * 1024 * 1024);
  // The length counts characters, not bytes: é takes two bytes in UTF-8 but one of the 2 allowed.
  // The ellipsis comes on top of the limit.
  EXPECT_EQ(truncate_chars("h\u00e9llo", 2), "h\u00e9\u2026");
  // Text of exactly the allowed length is returned as it is, without an ellipsis.
  EXPECT_EQ(truncate_chars("ab", 2), "ab");
}

TEST_F(Checkout, ResolveWithLinksInAndOut) {
  put("designs/home.html", "<p>home</p>");
  put("src/app.js", "x");
  test::write_file(dir.path() / "secret.txt", "secret");
  std::filesystem::create_directories(root / "designs/.cache");
  put("designs/.cache/a.png", "x");
  // The link's name says PNG while its target is HTML, so the MIME check below can tell which of
  // the two is used.
  std::filesystem::create_symlink("home.html", root / "designs/alias.png");
  // This target lies inside the checkout but outside designs/, and the next link leaves the
  // checkout altogether; the two get different refusals.
  std::filesystem::create_symlink("../src/app.js", root / "designs/app.js");
  std::filesystem::create_symlink(dir.path() / "secret.txt", root / "designs/secret.txt");
  // A folder named like a page: the name passes the path rule, so the refusal has to come from
  // looking at what is on disk.
  std::filesystem::create_directories(root / "designs/folder.html");

  auto ok = resolve_file(root, "designs/home.html");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->rel, "designs/home.html");
  // The expected path is made canonical because the temporary folder may itself be reached through
  // a link.
  EXPECT_EQ(ok->abs, std::filesystem::canonical(root / "designs/home.html"));

  // A link to another design file is served under the asked-for name; the
  // MIME type comes from the file it leads to.
  auto alias = read_asset(root, "designs/alias.png");
  ASSERT_TRUE(alias) << text_of(alias.error());
  EXPECT_EQ(alias->mime, "text/html");
  EXPECT_EQ(alias->bytes, "<p>home</p>");

  struct Case {
    std::string input;
    std::string error;
    bool invalid;
  };
  // The flag separates the two kinds of refusal: true where the path breaks a rule, false where
  // the path is allowed but no regular file is there.
  const std::vector<Case> refused{
      {"designs/secret.txt", "designs/secret.txt points outside the checkout", true},
      {"designs/app.js",
       "designs/app.js is outside designs/; the Design view only loads files under designs/ (and none whose name starts with a dot)",
       true},
      {"designs/.cache/a.png",
       "designs/.cache/a.png is outside designs/; the Design view only loads files under designs/ (and none whose name starts with a dot)",
       true},
      {"designs",
       "designs is outside designs/; the Design view only loads files under designs/ (and none whose name starts with a dot)",
       true},
      {"designs/missing.html", "designs/missing.html does not exist in the checkout", false},
      {"designs/folder.html", "designs/folder.html is not a file", false},
  };
  for (const auto& c : refused) {
    auto r = resolve_file(root, c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(text_of(r.error()), c.error);
    EXPECT_EQ(r.error().is_invalid(), c.invalid) << c.input;
  }
  // A missing checkout gets its own message and isn't reported as a missing design file. Just the
  // start is compared, because the reason after it is left open.
  auto gone = resolve_file(dir.path() / "no-such-checkout", "designs/home.html");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(text_of(gone.error()).starts_with("The checkout is unavailable: ")) << text_of(gone.error());
}

TEST_F(Checkout, AssetSizeLimits) {
  constexpr std::size_t mib = 1024 * 1024;
  // The files come in pairs around each limit: exactly 5 MiB and 25 MiB are still served, and one
  // byte more is refused.
  put_size("designs/page.html", 5 * mib);
  put_size("designs/big.html", 5 * mib + 1);
  put_size("designs/photo.png", 25 * mib);
  put_size("designs/huge.png", 25 * mib + 1);
  auto page = read_asset(root, "designs/page.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->bytes.size(), 5 * mib);
  auto big = read_asset(root, "designs/big.html");
  ASSERT_FALSE(big);
  EXPECT_EQ(text_of(big.error()), "designs/big.html is larger than 5 MiB");
  auto photo = read_asset(root, "designs/photo.png");
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->bytes.size(), 25 * mib);
  EXPECT_EQ(photo->mime, "image/png");
  auto huge = read_asset(root, "designs/huge.png");
  ASSERT_FALSE(huge);
  EXPECT_EQ(text_of(huge.error()), "designs/huge.png is larger than 25 MiB");
}

// An asset handed on in pieces as it is read: the same bytes as the whole
// read at lengths around the piece size, every piece but the last a
// multiple of three (each encodes to Base64 on its own), the same limits
// and refusals, and nothing handed on for a refused file.
TEST_F(Checkout, StreamedAssetsGiveTheWholeReadInPiecesOfThreeBytes) {
  constexpr std::size_t mib = 1024 * 1024;
  // The lengths sit around the edges: nothing, one byte, one less and one more than a piece, two
  // full pieces with a tail of 2 bytes, and the largest file allowed.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, asset_piece_bytes - 1, asset_piece_bytes,
                                 asset_piece_bytes + 1, 2 * asset_piece_bytes + 2, 25 * mib}) {
    std::string bytes(size, '\0');
    // The bytes vary with their position, so pieces that are lost, repeated or out of order show
    // up in the comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 9);
    put("designs/a.png", bytes);
    std::string mime, got;
    std::size_t told = 0;
    std::vector<std::size_t> pieces;
    // The first callback receives the type and the total length, the second the content piece by
    // piece.
    auto streamed = stream_asset(
        root, "designs/a.png",
        [&](std::string_view m, std::size_t n) {
          mime = m;
          told = n;
        },
        [&](std::string_view piece) {
          pieces.push_back(piece.size());
          got += piece;
        });
    ASSERT_TRUE(streamed) << text_of(streamed.error());
    EXPECT_TRUE(*streamed) << size;
    EXPECT_EQ(mime, "image/png");
    // The announced length must equal what is then delivered, so a receiver could rely on it
    // before the content arrives.
    EXPECT_EQ(told, size);
    // Compared inside EXPECT_TRUE so that a failure doesn't print up to 25 MiB of binary data.
    EXPECT_TRUE(got == bytes) << size;
    // The last piece is left out, as it may be shorter. Writing i + 1 on the left also keeps an
    // empty list from wrapping below zero.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i], asset_piece_bytes) << size;
  }
  put_size("designs/huge.png", 25 * mib + 1);
  bool handed = false;
  // Takes any arguments, so the same lambda stands in for both callbacks and notes a call to
  // either.
  const auto none = [&](auto&&...) { handed = true; };
  const struct {
    std::string path, error;
  } refused[] = {{"designs/huge.png", "designs/huge.png is larger than 25 MiB"},
                 {"README.md",
                  "README.md is outside designs/; the Design view only loads files under designs/ (and none whose "
                  "name starts with a dot)"},
                 {"designs/missing.png", "designs/missing.png does not exist in the checkout"}};
  for (const auto& c : refused) {
    auto r = stream_asset(root, c.path, none, none);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(text_of(r.error()), c.error);
  }
  // Read after all refusals: not even the type and length may be handed on for a refused file, so
  // the size check comes before the first callback.
  EXPECT_FALSE(handed);
}

TEST_F(Checkout, ExportNamesAndFolders) {
  // The extension test ignores case, while the name is written to disk as it was asked for.
  auto png = write_export(root, "designs/exports/Home.PNG", "png-bytes");
  ASSERT_TRUE(png) << text_of(png.error());
  EXPECT_EQ(*png, "designs/exports/Home.PNG");
  EXPECT_EQ(fs::read_file(root / "designs/exports/Home.PNG").value_or(""), "png-bytes");
  // Exporting to an existing name replaces the file; it is neither refused nor given a new name.
  auto again = write_export(root, "designs/exports/Home.PNG", "second");
  ASSERT_TRUE(again);
  EXPECT_EQ(fs::read_file(root / "designs/exports/Home.PNG").value_or(""), "second");

  // Exports sit directly in designs/exports/: a subfolder and a dot name are refused with the same
  // message as a wrong folder, and the extension has its own.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"designs/a.png", "Exports go in designs/exports/, not designs/a.png"},
      {"designs/exports/sub/a.png", "Exports go in designs/exports/, not designs/exports/sub/a.png"},
      {"designs/exports/.a.png", "Exports go in designs/exports/, not designs/exports/.a.png"},
      {"designs/exports/a.jpg", "designs/exports/a.jpg: exports are .png or .pdf files"},
  };
  for (const auto& [input, message] : refused) {
    auto r = write_export(root, input, "x");
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(text_of(r.error()), message);
  }
  // One byte over 25 MiB; the PDF has the same limit that image assets have.
  auto too_big = write_export(root, "designs/exports/a.pdf", std::string(25 * 1024 * 1024 + 1, 'x'));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(text_of(too_big.error()), "designs/exports/a.pdf is larger than 25 MiB");

  // The target name is already a folder, which must be reported and not replaced.
  std::filesystem::create_directories(root / "designs/exports/dir.png");
  auto onto_folder = write_export(root, "designs/exports/dir.png", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(text_of(onto_folder.error()), "designs/exports/dir.png is not a file");
}

TEST_F(Checkout, ExportsFolderMadeALinkIsRefused) {
  auto outside = dir.path() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_symlink(outside, root / "designs/exports");
  auto r = write_export(root, "designs/exports/a.png", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "designs/exports is not a folder in the checkout");
  // An empty target folder shows that the refusal came before anything was created through the
  // link, temporary files included.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  // `designs` itself a link: neither the canvas nor an export goes through it.
  auto linked = dir.path() / "linked";
  std::filesystem::create_directories(linked);
  std::filesystem::create_symlink(outside, linked / "designs");
  auto canvas = write_canvas(linked, "{}", std::nullopt);
  // Here designs/exports doesn't exist either; the message names designs because the folders are
  // checked from the top down.
  ASSERT_FALSE(canvas);
  EXPECT_EQ(text_of(canvas.error()), "designs is not a folder in the checkout");
  auto through = write_export(linked, "designs/exports/a.png", "x");
  ASSERT_FALSE(through);
  EXPECT_EQ(text_of(through.error()), "designs is not a folder in the checkout");
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  // A fresh checkout gets both folders made.
  auto fresh = dir.path() / "fresh";
  std::filesystem::create_directories(fresh);
  // Missing folders aren't an error for an export: designs and designs/exports are both created on
  // the way.
  ASSERT_TRUE(write_export(fresh, "designs/exports/a.pdf", "%PDF"));
  EXPECT_TRUE(std::filesystem::is_regular_file(fresh / "designs/exports/a.pdf"));
}

TEST_F(Checkout, CanvasHashFlow) {
  const std::string first = R"({"items":[]})";
  // No hash means the caller expects no canvas to exist yet, which holds here, so the file is
  // created.
  auto created = write_canvas(root, first, std::nullopt);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->written);
  EXPECT_EQ(created->hash, content_hash(first));
  EXPECT_EQ(content_hash(first).size(), 64u);

  // The same call now meets an existing file. That is a normal answer and not an error: nothing is
  // written, and the hash of the present content comes back so that the caller can catch up.
  auto refused = write_canvas(root, R"({"items":[1]})", std::nullopt);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->written);
  EXPECT_EQ(refused->hash, content_hash(first));

  // A hash that doesn't match the present content is treated the same way, so an outdated caller
  // can't overwrite newer work.
  auto stale = write_canvas(root, R"({"items":[2]})", std::string(64, '0'));
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->written);
  EXPECT_EQ(stale->hash, content_hash(first));

  const std::string second = R"({"items":[3]})";
  // The hash returned by the refused write is still current, as neither refusal touched the file,
  // so this write goes through.
  auto written = write_canvas(root, second, refused->hash);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->written);
  EXPECT_EQ(fs::read_file(root / "designs/canvas.json").value_or(""), second);

  // The canvas exists and no hash is given, which alone would mean an unwritten answer. An error
  // comes back instead, so the content is checked before the hash.
  auto array = write_canvas(root, "[1]", std::nullopt);
  ASSERT_FALSE(array);
  EXPECT_EQ(text_of(array.error()), "designs/canvas.json must be a JSON object");
  auto broken = write_canvas(root, "{", std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(text_of(broken.error()).starts_with("designs/canvas.json isn't valid JSON: "));

  auto fresh = dir.path() / "fresh";
  std::filesystem::create_directories(fresh);
  // The caller names a hash but there is no file. Nothing is written, and the empty hash tells it
  // that the canvas is gone.
  auto no_file = write_canvas(fresh, first, std::string(64, 'a'));
  ASSERT_TRUE(no_file);
  EXPECT_FALSE(no_file->written);
  EXPECT_FALSE(no_file->hash);
  EXPECT_FALSE(std::filesystem::exists(fresh / "designs/canvas.json"));
}

// A link swapped in and out while calls run never leads a read outside the
// checkout or a write through `designs/exports` into another folder.
TEST_F(Checkout, LinksSwappedMidCallAreNeverFollowed) {
  auto outside = dir.path() / "outside";
  std::filesystem::create_directories(outside);
  test::write_file(outside / "page.html", "SECRET");
  put("designs/real.html", "design");
  // Atomic because the main thread sets it while the swapper reads it.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const auto page = root / "designs/page.html";
    const auto exports = root / "designs/exports";
    // The replacements are prepared beside their targets, on the same file system, so rename puts
    // a finished link in place in one step. A call sees the old page link or the new one, not a
    // half-made one.
    const auto link_tmp = root / "designs/.swap";
    const auto dir_tmp = root / "designs/.swapdir";
    while (!stop) {
      // The page: a real design file, then a link to a file outside.
      ::unlink(link_tmp.c_str());
      ::symlink("real.html", link_tmp.c_str());
      ::rename(link_tmp.c_str(), page.c_str());
      ::unlink(link_tmp.c_str());
      ::symlink((outside / "page.html").c_str(), link_tmp.c_str());
      ::rename(link_tmp.c_str(), page.c_str());
      // The exports folder: a real folder, then a link to the outside one.
      ::mkdir(dir_tmp.c_str(), 0777);
      ::unlink(exports.c_str());
      ::rmdir(exports.c_str());
      ::rename(dir_tmp.c_str(), exports.c_str());
      ::unlink(link_tmp.c_str());
      ::symlink(outside.c_str(), link_tmp.c_str());
      ::rename(link_tmp.c_str(), exports.c_str());
    }
  });
  int served = 0;
  for (int i = 0; i < 3000; ++i) {
    // Failing is a fair outcome, as the page may not exist yet or may point outside at that
    // moment. What counts is that a read that succeeds returns the real design and not the outside
    // text.
    auto asset = read_asset(root, "designs/page.html");
    if (asset) {
      // EXPECT and not ASSERT: leaving the test here would destroy a thread that hasn't been
      // joined, which ends the whole program.
      EXPECT_EQ(asset->bytes, "design");
      ++served;
    }
    (void)write_export(root, "designs/exports/out.png", "x");
  }
  // Must come before the join, or the swapper would loop forever and the join would wait with it.
  stop = true;
  swapper.join();
  // Checked once the swapper has stopped, so the result covers all 3000 rounds of writes.
  EXPECT_FALSE(std::filesystem::exists(outside / "out.png"));
  EXPECT_EQ(fs::read_file(outside / "page.html").value_or(""), "SECRET");
  // How many reads succeed depends on timing, so the number is recorded for the report and not
  // asserted.
  RecordProperty("served", served);
}

}  // namespace
}  // namespace tessarin::engine::design
