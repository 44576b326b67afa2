// Attachments over the engine's real RPC channel: a 20 MiB file uploaded in
// chunks while a command that names it waits, the command carried out once
// the upload is committed, and the file read back chunk by chunk, byte for
// byte.
#include <random>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine_process.hpp"
#include "support/base64.hpp"

namespace tessarin::apps {
namespace {

using namespace std::chrono_literals;

using test::base64_of;
using test::decode64;

class UploadEndToEnd : public ::testing::Test, protected testing::RunningEngine {
protected:
  // Items of the watch until one holds `text`; false when it went quiet.
  bool seen_in_watch(std::uint64_t watch, const std::string& text, std::chrono::milliseconds limit) {
    auto item = client->item_where(
        watch, [&](const json::Value& v) { return json::write(v).find(text) != std::string::npos; }, limit);
    return !item.is_null();
  }
  // The whole file, read back chunk by chunk.
  std::string read_back(const std::string& path, std::size_t* calls) {
    std::string bytes;
    std::uint64_t offset = 0;
    for (*calls = 1;; ++*calls) {
      auto reply = json::parse(call("ReadAttachmentChunk", R"({"path":)" + json::write(json::Value(path)) +
                                                              R"(,"offset":)" + std::to_string(offset) + "}"));
      if (!reply || !reply->find("data")) return "read failed at " + std::to_string(offset);
      bytes += decode64(reply->find("data")->as_string());
      offset = reply->find("nextOffset")->as_uint();
      if (reply->find("done")->as_bool()) return bytes;
    }
  }
};

TEST_F(UploadEndToEnd, ACommandWaitsForItsUploadAndTheFileReadsBackWhole) {
  start();
  ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":"chat-u","deviceId":")" + device +
                               R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  const std::uint64_t watch = next_id++;
  client->send(watch, "WatchDocMessages", R"({"chatId":"chat-u"})");
  ASSERT_FALSE(client->next_item(watch).is_null());

  // The command names the upload before its bytes are here.
  const std::string id = "e2e-upload-0001";
  const std::string ref = "pending://" + id + "/report 2026.pdf";
  const std::string prompt = "summarise the attached report";
  auto queued = call("QueueCommand",
                     R"({"chatId":"chat-u","command":{"kind":"run","messageId":"m-upload","request":{"prompt":")" +
                         prompt + R"(","cwd":)" + json::write(json::Value(home.home.string())) +
                         R"(,"sandbox":"workspace-write","harness":"mock","attachments":[)" +
                         json::write(json::Value(ref)) + "]}}}");
  ASSERT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;

  std::mt19937 gen(11);
  std::string bytes(20 * 1024 * 1024, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen() & 0xff);
  const auto text = base64_of(bytes);
  // 60000 characters a chunk, sent from the last to the first, one twice.
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < text.size(); at += 60'000) starts.push_back(at);
  for (std::size_t i = starts.size(); i-- > 0;) {
    auto reply = call("UploadChunk", R"({"uploadId":")" + id + R"(","seq":)" + std::to_string(i) + R"(,"data":")" +
                                         text.substr(starts[i], 60'000) + "\"}");
    ASSERT_EQ(reply, R"({"ok":true})") << i << engine->err();
  }
  ASSERT_EQ(call("UploadChunk", R"({"uploadId":")" + id + R"(","seq":3,"data":")" + text.substr(starts[3], 60'000) +
                                    "\"}"),
            R"({"ok":true})");
  // Until the commit the reference names no file (the drain's own tests show
  // the command waiting meanwhile).
  EXPECT_EQ(call("ReadAttachmentChunk", R"({"path":)" + json::write(json::Value(ref)) + "}"),
            R"(err: "Attachment is outside the upload cache")");

  auto committed = json::parse(call("UploadCommit", R"({"uploadId":")" + id + R"(","fileName":"report 2026.pdf"})"));
  ASSERT_TRUE(committed && committed->find("path"));
  const std::string path(committed->find("path")->as_string());
  EXPECT_TRUE(path.ends_with("/e2e-uplo-report_2026.pdf")) << path;
  EXPECT_TRUE(seen_in_watch(watch, prompt, 30s)) << "the waiting command did not run";

  std::size_t calls = 0;
  EXPECT_TRUE(read_back(path, &calls) == bytes) << "the file read back differs";
  EXPECT_EQ(calls, (bytes.size() + 44'999) / 45'000);
  EXPECT_TRUE(read_back(ref, &calls) == bytes);

  // A message queued with the stored path as its attachment goes out too.
  auto message = call("QueueMessage", R"({"chatId":"chat-u","text":"and once more","attachments":[)" +
                                          json::write(json::Value(path)) + "]}");
  EXPECT_TRUE(message.starts_with("{")) << message;
  EXPECT_TRUE(seen_in_watch(watch, "and once more", 30s));

  // Outside files stay out, whatever the path says.
  for (const auto& escape : {home.home / ".tessarin" / "ipc-token", home.data / "profiles" / "local" / "uploads" / ".." / ".." / ".." / "ipc-token"})
    EXPECT_EQ(call("ReadAttachmentChunk", R"({"path":)" + json::write(json::Value(escape.string())) + "}"),
              R"(err: "Attachment is outside the upload cache")")
        << escape;
  stop();
}

}  // namespace
}  // namespace tessarin::apps
