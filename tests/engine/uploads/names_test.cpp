// Names in the upload store: safe local names, pending references and the
// file they land on, upload ids, image types by extension.
#include "engine/uploads/upload_names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessarin::engine::uploads {
namespace {

// Checks the functions that turn names and ids from outside into local file names and types,
// mostly as tables of input and expected output. The cases lean on hostile or odd input: path
// parts, empty names, bytes that are not UTF-8 and lengths at the limit.
TEST(UploadNames, SanitizedNames) {
  // 96 letters and ".png" make 100 bytes; the expected name drops the first 20, so the last 80
  // stay and the extension survives.
  const std::string hundred = std::string(96, 'n') + ".png";
  struct Row {
    std::string input;
    std::string expected;
  };
  // A two-byte "é" becomes one underscore, not two. A backslash does not split the path as "/"
  // does; it is replaced. The literal after \xff is split because the "b" would otherwise be read
  // as part of the hex escape.
  for (const auto& row : std::vector<Row>{
           {"../Report 2024 (final).PDF", "Report_2024__final_.PDF"},
           {"/tmp/", "tmp"},
           {"..", "upload"},
           {"a/..", "upload"},
           {"", "upload"},
           {"/", "upload"},
           {".", "upload"},
           {"été.png", "_t_.png"},
           {"a\xff" "b.txt", "a_b.txt"},
           {"dir/sub\\name.txt", "sub_name.txt"},
           {hundred, hundred.substr(20)},
       })
    EXPECT_EQ(sanitize_upload_name(row.input), row.expected) << row.input;
}

TEST(UploadNames, PendingReferencesAndTheirFiles) {
  // The first eight characters of the id prefix the cleaned name.
  EXPECT_EQ(pending_upload_path("/store", "0123456789abcdef", "a b.png"), "/store/01234567-a_b.png");
  // The id cannot lead out of the folder either.
  EXPECT_EQ(pending_upload_path("/store", "../../etc", "passwd"), "/store/et-passwd");
  // The id ends at the first slash; later slashes stay in the file name.
  auto ref = parse_pending_ref("pending://u1/dir/a.png");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->upload_id, "u1");
  EXPECT_EQ(ref->file_name, "dir/a.png");
  for (const auto* bad : {"pending://", "pending:///a.png", "pending://u1/", "pending://u1", "file://u1/a"})
    EXPECT_FALSE(parse_pending_ref(bad)) << bad;
}

TEST(UploadNames, UploadIds) {
  EXPECT_TRUE(is_valid_upload_id("a"));
  EXPECT_TRUE(is_valid_upload_id("Az09_-"));
  EXPECT_TRUE(is_valid_upload_id(std::string(64, 'x')));
  // 65 characters is one past the longest id accepted above. Dots are refused anywhere, which also
  // rules out "..".
  for (const auto& bad : {std::string(), std::string(65, 'x'), std::string(".."), std::string("a/b"),
                          std::string("a.b"), std::string("é"), std::string("a b")})
    EXPECT_FALSE(is_valid_upload_id(bad)) << bad;
}

TEST(UploadNames, ImageTypesByExtension) {
  struct Row {
    std::string path;
    std::optional<std::string> type;
  };
  // Case is ignored, and a bare "png" has no extension, so it has no type.
  for (const auto& row : std::vector<Row>{
           {"/a/photo.JPG", "image/jpeg"},
           {"x.jpeg", "image/jpeg"},
           {"x.png", "image/png"},
           {"x.svg", "image/svg+xml"},
           {"x.TIF", "image/tiff"},
           {"x.heic", "image/heic"},
           {"x.webp", "image/webp"},
           {"x.pdf", std::nullopt},
           {"png", std::nullopt},
           {"x.p\xffng", std::nullopt},
       })
    EXPECT_EQ(image_mime_for_extension(row.path), row.type) << row.path;
  EXPECT_EQ(attachment_name_or_default(file_name_lossy("/")), "attachment");
  // The invalid byte becomes U+FFFD, which is the three bytes EF BF BD in UTF-8.
  EXPECT_EQ(attachment_name_or_default(file_name_lossy("/a/b\xff.png")), "b\xef\xbf\xbd.png");
}

}  // namespace
}  // namespace tessarin::engine::uploads
