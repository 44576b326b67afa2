// Which uploads a chat's agent reads back: a pending reference or a file of
// the upload store is an upload, its chat's own only when the chat attaches
// it (by path, by reference, or by the file a reference names); any other
// path is no upload, left to the agent's bounds.
#include "engine/uploads/chat_uploads.hpp"

#include "engine/uploads/support.hpp"
#include "engine/uploads/upload_names.hpp"

namespace tessarin::engine::uploads::testing {
namespace {

TEST_F(StoreTest, AnUploadIsTheChatsOwnOnlyWhereTheChatAttachesIt) {
  const auto folder = store->primary();
  const auto mine = pending_upload_path(folder, "upload-mine", "notes.txt");
  const auto theirs = pending_upload_path(folder, "upload-theirs", "plan.txt");
  const auto by_ref = pending_upload_path(folder, "upload-ref", "shot.png");
  for (const auto& file : {mine, theirs, by_ref}) write_bytes(file, "x");
  const auto project = dir / "project";
  std::filesystem::create_directories(project);
  std::filesystem::create_directory_symlink(folder, project / "store-link");
  const std::vector<std::string> attached = {mine.string(), "pending://upload-ref/shot.png"};

  enum class Finding { NoUpload, Own, NotOwn };
  struct Case {
    std::string path;
    Finding expected;
  };
  for (const auto& c : std::vector<Case>{
           {mine.string(), Finding::Own},
           {(folder / "sub" / ".." / mine.filename()).string(), Finding::Own},
           {by_ref.string(), Finding::Own},
           {"pending://upload-ref/shot.png", Finding::Own},
           {theirs.string(), Finding::NotOwn},
           {"pending://upload-theirs/plan.txt", Finding::NotOwn},
           // The same file by another reference is not what the chat wrote.
           {"pending://upload-r/shot.png", Finding::NotOwn},
           {"pending://", Finding::NotOwn},
           {(project / "store-link" / theirs.filename()).string(), Finding::NotOwn},
           {(project / "shot.png").string(), Finding::NoUpload},
           {"relative.png", Finding::NoUpload},
       }) {
    const auto judged = judge_upload(*store, c.path, attached);
    const auto finding = !judged ? Finding::NoUpload : judged->own_folder ? Finding::Own : Finding::NotOwn;
    EXPECT_EQ(finding, c.expected) << c.path;
    if (judged && judged->own_folder) EXPECT_EQ(*judged->own_folder, folder) << c.path;
  }
}

}  // namespace
}  // namespace tessarin::engine::uploads::testing
