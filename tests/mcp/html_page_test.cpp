// Page preparation for show_html and html_preview on real files: the 4 MiB
// edges, image sniffing (SVG through expat, never with entities), asset
// names and references, the doctype, the no-network scan.
#include <gtest/gtest.h>

#include "base/bytes/base64.hpp"
#include "mcp/tools/html_page.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::mcp::html {
namespace {

constexpr std::size_t mib = 1024 * 1024;
// The explicit length of 16 is needed because the literal holds NUL bytes, and without it the
// string would end after the 8-byte signature. With 8 zero bytes added it is 24 bytes: a signature
// and the start of an IHDR chunk, enough to be sniffed though not a complete image.
const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(8, '\0');

// The folder plays the agent's working directory and sits one level below the temporary directory,
// so a test can put a real file just outside it. It is initialised from dir, so dir must stay
// declared first.
struct Pages : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path folder = dir.path() / "work";
  void SetUp() override { std::filesystem::create_directories(folder); }
  // Success is marked with "ok:" and an error comes back bare, so one string comparison checks
  // both the outcome and the text. Size checks on the result have to allow for those 3 extra
  // bytes.
  std::string prepare(PageSource source) {
    auto r = prepare_page(source, folder);
    return r ? "ok:" + *r : r.error();
  }
  static PageSource inline_page(std::string html, std::map<std::string, std::string> assets = {}) {
    return {std::move(html), std::nullopt, std::move(assets)};
  }
};

TEST(HtmlPages, ImageSniffing) {
  EXPECT_EQ(detect_image_type(png), "image/png");
  // Fifteen bytes cut the R off IHDR, so the signature alone is not enough.
  EXPECT_EQ(detect_image_type(png.substr(0, 15)), std::nullopt);
  EXPECT_EQ(detect_image_type("\xFF\xD8\xFF"), "image/jpeg");
  EXPECT_EQ(detect_image_type("GIF89a"), "image/gif");
  EXPECT_EQ(detect_image_type(std::string("RIFF\0\0\0\0WEBPVP8L\0\0\0\0", 20)), "image/webp");
  EXPECT_EQ(detect_image_type(R"(<svg xmlns="http://www.w3.org/2000/svg"><rect/></svg>)"), "image/svg+xml");
  // A byte order mark, an XML declaration and a doctype without entities are all accepted before
  // the root. The root is recognised by its namespace, so the prefix in s:svg does not matter,
  // while the bare svg element below has no namespace and is refused.
  EXPECT_EQ(detect_image_type("\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE svg><s:svg xmlns:s=\"http://www.w3.org/2000/svg\"/>"),
            "image/svg+xml");
  EXPECT_EQ(detect_image_type("<svg><rect/></svg>"), std::nullopt);
  // This SVG is well formed and its comment declares nothing, yet the mere text <!ENTITY is enough
  // to refuse it.
  EXPECT_EQ(detect_image_type(R"(<svg xmlns="http://www.w3.org/2000/svg"><!-- <!ENTITY --></svg>)"), std::nullopt);
  // A billion laughs never reaches the parser.
  EXPECT_EQ(detect_image_type(R"(<!DOCTYPE svg [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;&a;">]><svg xmlns="http://www.w3.org/2000/svg">&b;</svg>)"),
            std::nullopt);
  EXPECT_EQ(detect_image_type("plain text"), std::nullopt);
}

TEST(HtmlPages, RemoteUrls) {
  EXPECT_TRUE(is_remote_url("  https://x"));
  EXPECT_TRUE(is_remote_url("//cdn"));
  EXPECT_TRUE(is_remote_url("HTTP:x"));
  EXPECT_FALSE(is_remote_url("data:x"));
  // The empty candidate between the commas is skipped, and the comma stuck to the end of the URL
  // is not part of it.
  EXPECT_EQ(srcset_remote_url("a.png 1x, ,https://x/b.png, 2x"), "https://x/b.png");
  EXPECT_EQ(srcset_remote_url("a.png 1x"), std::nullopt);
}

TEST_F(Pages, SourcesAndSizes) {
  // No p.html exists here, so the refusal has to come before any file is read. Giving neither
  // source gets the same message as giving both.
  EXPECT_EQ(prepare({"<p>", "p.html", {}}), "Pass html or path, not both.");
  EXPECT_EQ(prepare({std::nullopt, std::nullopt, {}}), "Pass html or path, not both.");
  EXPECT_EQ(prepare(inline_page(" \n\xEF\xBB\xBF ")), "The page is empty.");
  EXPECT_EQ(prepare(inline_page("<p>x</p>")), "ok:<!doctype html><p>x</p>");

  // The doctype that gets prepended is 15 bytes and the opening tag 3, so the finished page is
  // exactly 4 MiB, the largest accepted.
  const std::string body = "<p>" + std::string(4 * mib - 15 - 3, 'x');
  ASSERT_EQ(body.size() + 15, 4 * mib);
  EXPECT_EQ(prepare(inline_page(body)).size(), 3 + 4 * mib);
  // One byte over is 4.000001 MiB; the message rounds up to 4.1 so that it never claims a page of
  // 4 MiB exceeds a limit of 4 MiB.
  EXPECT_EQ(prepare(inline_page(body + "x")),
            "This page is 4.1 MiB with its assets inlined; the limit is 4 MiB. Use smaller images or fewer libraries.");

  // A file that already has its doctype gets no second one, so these 4 MiB still fit.
  test::write_file(folder / "exact.html", "<!doctype html>" + body);
  EXPECT_TRUE(prepare({std::nullopt, "exact.html", {}}).starts_with("ok:"));
  test::write_file(folder / "over.html", "<!doctype html>" + body + "x");
  EXPECT_EQ(prepare({std::nullopt, "over.html", {}}),
            "This page is 4.1 MiB with its assets inlined; the limit is 4 MiB. Use smaller images or fewer libraries.");
  test::write_file(folder / "page.HTML", "<p>");
  EXPECT_EQ(prepare({std::nullopt, "page.HTML", {}}), "page.HTML is not an .html file.");
  test::write_file(folder / "text.html", "hello");
  EXPECT_EQ(prepare({std::nullopt, "text.html", {}}), "text.html doesn't start like an HTML page.");
  // The file exists and is a valid page, so its location alone causes the refusal.
  test::write_file(dir.path() / "outside.html", "<p>");
  EXPECT_EQ(prepare({std::nullopt, "../outside.html", {}}),
            "../outside.html is outside your working directory. Read it yourself and pass it as html.");
  EXPECT_EQ(prepare({std::nullopt, "//server/x.html", {}}),
            "//server/x.html is outside your working directory. Read it yourself and pass it as html.");
  EXPECT_TRUE(prepare({std::nullopt, "missing.html", {}}).starts_with("Can't read missing.html: "));
}

TEST_F(Pages, AssetsAndReferences) {
  test::write_file(folder / "logo.png", png);
  test::write_file(folder / "notes.txt", "not an image");
  const std::string url = "data:image/png;base64," + bytes::base64_encode(png);
  EXPECT_EQ(prepare(inline_page(R"(<img src="asset:logo.png">)", {{"logo.png", "logo.png"}})),
            "ok:<!doctype html><img src=\"" + url + "\">");
  // A dot is legal in asset names, but the one ending the sentence is left out of the name. In the
  // next case the letter before "asset:" means it is no reference at all.
  EXPECT_EQ(prepare(inline_page("<p>See asset:logo.png.</p>", {{"logo.png", "logo.png"}})),
            "ok:<!doctype html><p>See " + url + ".</p>");
  EXPECT_EQ(prepare(inline_page("<p>xasset:logo.png</p>", {{"logo.png", "logo.png"}})),
            "ok:<!doctype html><p>xasset:logo.png</p>");
  // An unknown name is an error inside an attribute, but in prose, as in the next case, it stays
  // as plain text.
  EXPECT_EQ(prepare(inline_page(R"(<img src="asset:other.png">)", {{"logo.png", "logo.png"}})),
            "The page uses asset:other.png but assets has no other.png.");
  EXPECT_EQ(prepare(inline_page("<p>mentions asset:other.png in prose</p>")),
            "ok:<!doctype html><p>mentions asset:other.png in prose</p>");
  EXPECT_EQ(prepare(inline_page("<p>", {{".hidden", "logo.png"}})),
            "asset name '.hidden' must be a plain file name (letters, digits, '.', '-', '_')");
  // The bytes decide the type, not the .png in the asset's name.
  EXPECT_EQ(prepare(inline_page("<p>", {{"notes.png", "notes.txt"}})),
            "asset 'notes.png' is not a PNG, JPEG, GIF, WebP or SVG image.");
  // None of the 17 files exists, so the count must be checked before any of them is read. With a0
  // erased, 16 pass the count and a1, first in map order, fails on reading.
  std::map<std::string, std::string> many;
  for (int i = 0; i < 17; ++i) many["a" + std::to_string(i)] = "missing";
  EXPECT_EQ(prepare(inline_page("<p>", many)), "A page takes at most 16 assets.");
  many.erase("a0");
  EXPECT_TRUE(prepare(inline_page("<p>", many)).starts_with("asset 'a1': can't read missing: "));
  // Each file may hold 4 MiB; inlined in base64 it no longer fits.
  test::write_file(folder / "big.png", png + std::string(3 * mib, '\0'));
  EXPECT_TRUE(prepare(inline_page(R"(<img src="asset:big.png">)", {{"big.png", "big.png"}})).starts_with("This page is 4."));
  // The page never refers to this asset, yet its size still counts: 4 MiB and 24 bytes become
  // 5592440 base64 characters, or 5.33 MiB, shown rounded up as 5.4.
  test::write_file(folder / "huge.png", png + std::string(4 * mib, '\0'));
  EXPECT_EQ(prepare(inline_page("<p>", {{"huge.png", "huge.png"}})),
            "This page is 5.4 MiB with its assets inlined; the limit is 4 MiB. Use smaller images or fewer libraries.");
}

TEST_F(Pages, DoctypeAndNetwork) {
  // The search for a doctype skips a byte order mark, comments and spaces and ignores case; the
  // page is then kept byte for byte.
  EXPECT_EQ(prepare(inline_page("\xEF\xBB\xBF<!-- hi --> <!DOCTYPE html><p>")), "ok:\xEF\xBB\xBF<!-- hi --> <!DOCTYPE html><p>");
  EXPECT_EQ(prepare(inline_page("<html>")), "ok:<!doctype html><html>");
  EXPECT_EQ(prepare(inline_page("<!-- never ends")), "ok:<!doctype html><!-- never ends");
  const std::string refusal = " and pages have no network. Inline it (write it into the page, or bundle to a file and "
                              "pass path), or use an image in assets.";
  EXPECT_EQ(prepare(inline_page(R"(<script src="https://cdn.x/a.js"></script>)")), "This page loads https://cdn.x/a.js" + refusal);
  EXPECT_EQ(prepare(inline_page(R"(<link rel=stylesheet href=//fonts.x/css>)")), "This page loads //fonts.x/css" + refusal);
  EXPECT_EQ(prepare(inline_page(R"(<img srcset="a.png 1x, https://x/b.png 2x">)")), "This page loads https://x/b.png" + refusal);
  // The URL is 20 + 60 = 80 characters long, so the message shows its first 60 and an ellipsis.
  const std::string long_url = "https://example.com/" + std::string(60, 'a');
  EXPECT_EQ(prepare(inline_page("<img src=\"" + long_url + "\">")),
            "This page loads " + long_url.substr(0, 60) + "\u2026" + refusal);
  // Links, tags inside script text and commented-out markup load nothing when the page opens, so
  // the scan must let them through.
  EXPECT_TRUE(prepare(inline_page(R"(<a href="https://x">link</a>)")).starts_with("ok:"));
  EXPECT_TRUE(prepare(inline_page(R"(<script>const s = '<img src="https://x/a.png">';</script>)")).starts_with("ok:"));
  EXPECT_TRUE(prepare(inline_page(R"(<!-- <script src="https://x/a.js"></script> --><p>)")).starts_with("ok:"));
}

}  // namespace
}  // namespace tessarin::mcp::html
