// Images an agent generated, taken into the upload store: only real images
// of bounded size from below the named folder, stored under the key's name.
#include "engine/uploads/generated_image.hpp"

#include "engine/uploads/support.hpp"

namespace tessarin::engine::uploads::testing {
namespace {

// Writes small image files below a scratch folder, passes them to import_generated_image and
// compares the reply with what the store then holds. The fixture makes the source folder beside
// the store and folds each result into one string, so a row can expect either a stored name or an
// error text. The tests cover the stored name and path, the type read from the leading bytes, the
// bounds of the source folder and the size limit.
const std::string png_head("\x89PNG\r\n\x1a\n\0\0\0\x0d", 12);

struct GeneratedImageTest : StoreTest {
  std::filesystem::path root = dir / "images";
  GeneratedImageTest() { std::filesystem::create_directories(root); }
  // Folds both results into one string: "stored generated.png" on success, the bare error text
  // otherwise. Calls that pass no key share "k".
  std::string outcome(const std::string& source, std::string_view key = "k") {
    auto r = import_generated_image(source, root, key, *store);
    return r ? "stored " + r->name : r.error().message();
  }
  // Files in the store, its "tmp" folder included, less the folders.
  std::vector<std::string> store_files() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a store folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::recursive_directory_iterator(store->primary(), ec))
      if (!e.is_directory()) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(GeneratedImageTest, ImagesAreStoredUnderTheKeysName) {
  const auto bytes = png_head + random_bytes(30'000);
  write_bytes(root / "sub" / "out.png", bytes);
  // The second round imports the same file under the same key and must give the same path, with
  // one file left in the store at the end.
  for (int round = 0; round < 2; ++round) {
    // The name is the key's SHA-256 in lower-case hex.
    auto stored = import_generated_image((root / "sub" / "out.png").string(), root, "turn-1:image", *store);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->name, "generated.png");
    EXPECT_EQ(stored->mime_type, "image/png");
    EXPECT_EQ(stored->size, bytes.size());
    EXPECT_EQ(stored->path, (std::filesystem::canonical(store->primary()) /
                             "1d2004c97e6f82b57f5eb4a8dbf62a555ffb621025763813c18c8375696f6f08-generated.png").string());
    EXPECT_EQ(read_bytes(stored->path), bytes);
  }
  EXPECT_EQ(store_files().size(), 1u);
}

TEST_F(GeneratedImageTest, TypesBySniffing) {
  struct Row {
    std::string head;
    std::string outcome;
  };
  const std::string invalid(invalid_generated_image);
  // The WAVE row shares its first four bytes with WebP, so the form name at byte 8 has to decide.
  // The seven-byte row stops one byte short of the PNG signature.
  for (const auto& row : std::vector<Row>{
           {"\xff\xd8\xff\xe0", "stored generated.jpg"},
           {"GIF87a....", "stored generated.gif"},
           {"GIF89a....", "stored generated.gif"},
           {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "stored generated.webp"},
           {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), invalid},
           {"\x89P", invalid},
           {"plain text, not an image", invalid},
           {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", invalid},
           {png_head.substr(0, 7), invalid},
       }) {
    // The file has no extension, so the type can come from its bytes alone.
    write_bytes(root / "f", row.head);
    EXPECT_EQ(outcome((root / "f").string()), row.outcome) << row.head;
  }
}

TEST_F(GeneratedImageTest, SourcesOutsideTheFolderAreRefused) {
  write_bytes(dir / "elsewhere" / "x.png", png_head);
  // This folder's path starts with the text of root, so a plain string prefix test would let it
  // in.
  write_bytes(dir / "images-sibling" / "x.png", png_head);
  write_bytes(root / "inside.png", png_head);
  std::filesystem::create_symlink(dir / "elsewhere" / "x.png", root / "out.png");
  std::filesystem::create_symlink(root / "inside.png", root / "alias.png");
  const std::string invalid(invalid_generated_image);
  EXPECT_EQ(outcome("images/inside.png"), invalid);
  EXPECT_EQ(outcome(""), invalid);
  EXPECT_EQ(outcome(root.string()), invalid);
  EXPECT_EQ(outcome((dir / "images-sibling" / "x.png").string()), invalid);
  // Starts with root as text, but the ".." leads to the file in "elsewhere".
  EXPECT_EQ(outcome((root / ".." / "elsewhere" / "x.png").string()), invalid);
  EXPECT_EQ(outcome((root / "out.png").string()), invalid);
  // A link inside the folder is followed to its file, once.
  EXPECT_EQ(outcome((root / "alias.png").string()), "stored generated.png");
  EXPECT_THAT(outcome((root / "missing.png").string()), ::testing::StartsWith("io: No such file or directory"));
}

TEST_F(GeneratedImageTest, SizeLimit) {
  // Both files are grown as holes, so even the largest size takes few written bytes.
  write_sized(root / "limit.png", png_head, largest_generated_image);
  write_sized(root / "over.png", png_head, largest_generated_image + 1);
  // Separate keys keep the two imports apart: if the larger one were stored, it would show as a
  // second file.
  EXPECT_EQ(outcome((root / "limit.png").string(), "a"), "stored generated.png");
  EXPECT_EQ(outcome((root / "over.png").string(), "b"), invalid_generated_image);
  EXPECT_EQ(store_files().size(), 1u);
}

}  // namespace
}  // namespace tessarin::engine::uploads::testing
