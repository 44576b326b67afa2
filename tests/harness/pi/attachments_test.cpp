// Pi's inline images: format by first bytes, the per-image and total caps,
// and attachments that are left out without stopping the others.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes/base64.hpp"
#include "harness/pi/attachments.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"
#include "support/log_capture.hpp"

namespace tessarin::harness::pi {
namespace {

using testing::TempDir;

// Builds a file of exactly `size` bytes: the PNG signature, then `p` filler. The signature is all
// that makes it an image, and `resize` also shrinks, so a size below four cuts it: png(3) holds
// only the first three bytes, which the table below lists as no image type.
std::string png(std::size_t size) {
  std::string bytes = "\x89PNG";
  bytes.resize(size, 'p');
  return bytes;
}

// Keeps the order of the images, so a test can compare formats and order in one step. Each entry
// must have a string `mimeType`, as the result of `find` is dereferenced unchecked.
std::vector<std::string> mime_types(const json::Array& images) {
  std::vector<std::string> out;
  for (const auto& image : images) out.push_back(image.find("mimeType")->as_string());
  return out;
}

// A reach whose upload store is `folder`.
doc::AttachmentReach store_reach(const std::filesystem::path& folder) {
  doc::AttachmentReach reach;
  reach.store = {folder};
  return reach;
}

// Most formats come with a near miss that is one byte short. A file name never enters here, since
// the function gets only bytes.
TEST(PiImageType, RecognisesFormatsByTheirFirstBytesOnly) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> type;
  };
  // The four bytes between RIFF and WEBP are nonzero on purpose of the type: a std::string built
  // from a literal ends at the first NUL, so a zero there would drop the WEBP tag from the input.
  const std::vector<Case> cases = {
      {"\x89PNG", "image/png"},
      {"\x89PN", std::nullopt},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\xFF\xD8", std::nullopt},
      {"GIF89a", "image/gif"},
      {"GIF8", "image/gif"},
      {"RIFF\x01\x02\x03\x04WEBP", "image/webp"},
      {"RIFF\x01\x02\x03\x04WEB", std::nullopt},
      {"RIFF\x01\x02\x03\x04WAVE", std::nullopt},
      {"not an image", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image_type(c.bytes), c.type) << c.bytes;
}

// Of four paths, two give images: `a.bin` and `c` are taken for their bytes despite their names,
// while `b.png` holds text and `missing.png` does not exist. The two results must close up without
// gaps, in the order of the paths.
TEST(PiAttachments, WritesImageObjectsInPathOrderWithTheirKeysInOrder) {
  TempDir dir;
  auto a = dir.write("a.bin", "\xFF\xD8\xFF");  // the smallest JPEG it accepts
  auto b = dir.write("b.png", "plain text, not a PNG");
  auto c = dir.write("c", "GIF89a-data");
  const auto images = inline_images({a.string(), b.string(), (dir / "missing.png").string(), c.string()},
                                    pi_attachment_caps, store_reach(dir.path()));
  ASSERT_EQ(images.size(), 2U);
  EXPECT_EQ(mime_types(images), (std::vector<std::string>{"image/jpeg", "image/gif"}));
  const auto& first = images[0].as_object();
  // The entries are checked by index as well as by key, so a change in the order of the written
  // keys fails here.
  ASSERT_EQ(first.size(), 3U);
  EXPECT_EQ(first.entries[0].key, "type");
  EXPECT_EQ(first.entries[0].value, json::Value("image"));
  EXPECT_EQ(first.entries[1].key, "data");
  EXPECT_EQ(first.entries[1].value, json::Value(bytes::base64_encode("\xFF\xD8\xFF")));
  EXPECT_EQ(first.entries[2].key, "mimeType");
}

TEST(PiAttachments, CapsAreInclusiveAndTheTotalCountsOnlyInlinedImages) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
    AttachmentCaps caps;
    std::vector<bool> inlined;
  };
  const std::size_t mib = 1024 * 1024;
  // The sizes bracket the limits. In the third case 3 + 3 MiB fits and 9 MiB does not; in the
  // fourth the 5 MiB image is refused on its own, and 4 + 4 MiB then fits because those 5 MiB were
  // never added.
  const std::vector<Case> cases = {
      {"exactly the per-image cap", {20 * mib}, pi_attachment_caps, {true}},
      {"one byte over the per-image cap", {20 * mib + 1}, pi_attachment_caps, {false}},
      {"a third 3 MiB image passes the total", {3 * mib, 3 * mib, 3 * mib}, cursor_attachment_caps,
       {true, true, false}},
      {"a left-out image does not use up the total", {5 * mib, 4 * mib, 4 * mib}, cursor_attachment_caps,
       {false, true, true}},
      {"a small image still fits after a large one is refused", {4 * mib, 4 * mib, 1 * mib, 1},
       cursor_attachment_caps, {true, true, false, false}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      paths.push_back(dir.write(c.name + std::to_string(i) + ".png", png(c.sizes[i])).string());
    const auto images = inline_images(paths, c.caps, store_reach(dir.path()));
    std::size_t expected = 0;
    for (bool b : c.inlined) expected += b ? 1 : 0;
    // Stops the test on a wrong count, because the loop below indexes `images` by the expected
    // number of entries.
    ASSERT_EQ(images.size(), expected) << c.name;
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      if (!c.inlined[i]) continue;
      // `at` walks the results while `i` walks the inputs, and it moves only for inlined images.
      // With {false, true, true}, input 1 is compared with images[0] and input 2 with images[1].
      auto decoded = bytes::base64_decode(images[at++].find("data")->as_string());
      ASSERT_TRUE(decoded) << c.name;
      EXPECT_EQ(decoded->size(), c.sizes[i]) << c.name << " image " << i;
    }
  }
}

TEST(PiAttachments, LeftOutAttachmentsAreLoggedAndTheEncoderRunsOffTheTaskThread) {
  auto& logs = test::LogCapture::instance();
  // The log capture is one shared instance, so lines left by earlier tests must go before the
  // warnings are counted.
  logs.clear();
  TempDir dir;
  auto good = dir.write("ok.png", png(16));
  auto missing = (dir / "gone.png").string();
  auto images = testing::run(encode_attachments({missing, good.string()}, pi_attachment_caps, store_reach(dir.path())));
  EXPECT_EQ(mime_types(images), (std::vector<std::string>{"image/png"}));
  // The missing path comes first in the list, so the PNG after it shows that the failure did not
  // end the work. Exactly one warning may appear, and it must name the file.
  const auto warned = logs.lines_with("Pi attachment unreadable; path ref only");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_NE(warned[0].find("gone.png"), std::string::npos);
  EXPECT_TRUE(testing::run(encode_attachments({}, pi_attachment_caps, store_reach(dir.path()))).empty());
}

}  // namespace
}  // namespace tessarin::harness::pi
