// Which uploads a chat's agent reads back: a pending reference or a file of
// the upload store is an upload, its chat's own only when the chat attaches
// it (by path, by reference, or by the file a reference names); any other
// path is no upload, left to the agent's bounds.
#include "engine/uploads/chat_uploads.hpp"

#include "doc/chat/chat_doc.hpp"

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
  // A file of the project the chat attached, since made a link to another
  // chat's upload: it is no upload, wherever it now leads.
  const auto swapped = pending_upload_path(folder, "upload-swapped", "board.png");
  write_bytes(swapped, "x");
  std::filesystem::create_symlink(swapped, project / "board.png");
  const std::vector<std::string> attached = {mine.string(), "pending://upload-ref/shot.png",
                                             (project / "board.png").string()};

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
           {swapped.string(), Finding::NotOwn},
           {(project / "shot.png").string(), Finding::NoUpload},
           {"relative.png", Finding::NoUpload},
       }) {
    const auto judged = judge_upload(*store, c.path, attached);
    const auto finding = !judged ? Finding::NoUpload : judged->own_folder ? Finding::Own : Finding::NotOwn;
    EXPECT_EQ(finding, c.expected) << c.path;
    if (judged && judged->own_folder) EXPECT_EQ(*judged->own_folder, folder) << c.path;
  }
}

// What a chat attaches: its runs' attachments and the references listed in
// their prompts, a steer's listed references, its queued messages' alike,
// and its transcript's images; a reference in running text is none, and
// nothing an agent queued counts.
TEST(ChatAttachments, TheChatsCommandsQueueAndImagesNameWhatItAttaches) {
  auto doc = doc::ChatDoc::init_meta("chat");
  ASSERT_TRUE(doc);
  doc::RunRequest run;
  run.prompt = "look\n- pending://in-prompt/a.png\nnot a list pending://inline/b.png";
  run.attachments = {"/store/run.txt", "pending://attached/c.png"};
  ASSERT_TRUE((*doc)->append_command({.id = "c1", .payload = doc::command::Run{run, "m1"}, .issued_by = "window"}));
  ASSERT_TRUE((*doc)->append_command(
      {.id = "c2", .payload = doc::command::Steer{"  - pending://steered/d.png  ", std::nullopt}, .issued_by = "window"}));
  doc::QueuedMessageEntry queued{.id = "q1"};
  queued.request.prompt = "- pending://queued-line/e.png";
  queued.request.attachments = {"/store/queued.txt"};
  ASSERT_TRUE((*doc)->append_queued_message(queued));
  // What an agent put into the chat makes nothing the chat's own: its
  // command, its queued message, and the run that message became.
  const doc::AgentOrigin agent{"dev", "other-chat"};
  doc::RunRequest agents_run;
  agents_run.prompt = "- pending://agents-line/f.png";
  agents_run.attachments = {"/store/agents-run.txt"};
  ASSERT_TRUE((*doc)->append_command(
      {.id = "c3", .payload = doc::command::Run{agents_run, "m3"}, .issued_by = "dev", .agent = agent}));
  doc::QueuedMessageEntry agents_queued{.id = "q2", .agent = agent};
  agents_queued.request.prompt = "- pending://agents-queued/g.png";
  agents_queued.request.attachments = {"/store/agents-queued.txt"};
  ASSERT_TRUE((*doc)->append_queued_message(agents_queued));
  doc::SessionMessageEntry shown{.id = "a1", .created_at = 1, .device_id = "dev"};
  shown.parts.push_back(doc::part::Image{"i1", "/store/generated.png", "generated.png", "image/png"});
  ASSERT_TRUE((*doc)->append_message(shown));

  auto attached = chat_attachments(**doc);
  std::sort(attached.begin(), attached.end());
  EXPECT_EQ(attached, (std::vector<std::string>{"/store/generated.png", "/store/queued.txt", "/store/run.txt",
                                                "pending://attached/c.png", "pending://in-prompt/a.png",
                                                "pending://queued-line/e.png", "pending://steered/d.png"}));
}

}  // namespace
}  // namespace tessarin::engine::uploads::testing
