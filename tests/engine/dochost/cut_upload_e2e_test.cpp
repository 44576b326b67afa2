// The engine program with a queued message that names an upload cut after
// its first chunk of seven, by the window going away or by a kill: the
// message and a plain one behind it stay queued, unsent, across the cut and
// a restart. Once the row is older than the wait for upload bytes (the
// engine was down for a quarter of an hour: the stored rows are aged while
// it is stopped), the next start fails it in the transcript with the
// command path's text and sends the message behind it.
#include <signal.h>

#include <string>
#include <thread>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "doc/chat/chat_doc.hpp"
#include "engine/dochost/command_drain.hpp"
#include "support/store_file.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::dochost::testing {
namespace {

using namespace std::chrono_literals;

const std::string chat = "chat-cut";
const std::string upload = "e2e-cut-0001";

// Every queued row of the stopped engine's chat made `by_ms` older, as if
// the engine had been down that long since the window queued them.
void age_queue(const std::filesystem::path& data, std::int64_t by_ms) {
  auto store = sync::DocsStore::open(test::docs_file(data).parent_path(), {.clock = rt::system_clock()});
  ASSERT_TRUE(store) << store.error().text();
  auto outbox = (*store)->load_outbox(chat);
  ASSERT_TRUE(outbox && outbox->empty()) << "the stop left changes outside the snapshot";
  auto bytes = (*store)->load_snapshot(chat);
  ASSERT_TRUE(bytes && *bytes);
  auto doc = doc::ChatDoc::load(**bytes);
  ASSERT_TRUE(doc) << doc.error().message();
  const auto queue = (*doc)->read_queue();
  ASSERT_EQ(queue.size(), 2u);
  for (std::size_t i = 0; i < queue.size(); ++i) {
    auto entry = queue[i];
    entry.issued_at -= by_ms;
    ASSERT_TRUE((*doc)->take_queued_message(entry.id));
    ASSERT_TRUE((*doc)->insert_queued_message(i, entry));
  }
  auto exported = (*doc)->export_snapshot();
  ASSERT_TRUE(exported);
  ASSERT_TRUE((*store)->save_snapshot(chat, *exported));
}

struct Engine {
  apps::testing::EngineHome& home;
  std::unique_ptr<apps::testing::EngineProcess> process;
  std::unique_ptr<test::RpcClient> client;
  std::uint64_t next_id = 10;

  explicit Engine(apps::testing::EngineHome& h) : home(h) { start(); }
  void start() {
    process = std::make_unique<apps::testing::EngineProcess>(std::vector<std::string>{}, home.env(), home.dir.path());
    client = apps::testing::connect_when_ready(*process, home);
    ASSERT_TRUE(client) << process->out() << process->err();
  }
  std::string call(std::string_view method, const std::string& params) {
    return client->call(next_id++, method, params);
  }
  // The first item of a watch, as text.
  std::string first_item(std::string_view method) {
    const auto id = next_id++;
    client->send(id, method, R"({"chatId":")" + chat + "\"}");
    return json::write(client->next_item(id));
  }
  void stop() {
    client->send(next_id++, "StopEngine", "null");
    EXPECT_TRUE(process->wait_for(60s)) << "the engine did not stop";
    client.reset();
  }
  void kill() {
    ::kill(process->pid(), SIGKILL);
    process->wait();
    client.reset();
  }
};

bool shows(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(CutUpload, AMessageWhoseUploadWasCutFailsAtTheLimitAndTheQueueGoesOn) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the engine killed" : "the window gone");
    apps::testing::EngineHome home;
    {
      Engine engine(home);
      const auto device = apps::testing::slurp(home.data / "device-id");
      ASSERT_EQ(engine.call("Mutate", R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
                                          R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
                R"({"ok":true})");
      // The first chunk of seven, then the message naming the upload.
      ASSERT_EQ(engine.call("UploadChunk", R"({"uploadId":")" + upload + R"(","seq":0,"data":"cG5n"})"),
                R"({"ok":true})");
      const std::string ref = "pending://" + upload + "/photo.png";
      ASSERT_TRUE(engine.call("QueueMessage", R"({"chatId":")" + chat + R"(","text":"what is in the photo",)" +
                                                  R"("attachments":[")" + ref + "\"]}")
                      .starts_with("{"));
      ASSERT_TRUE(
          engine.call("QueueMessage", R"({"chatId":")" + chat + R"(","text":"a plain one behind it"})").starts_with("{"));
      if (killed) {
        engine.kill();
        engine.start();
      } else {
        engine.client.reset();  // the window goes away, the engine stays
        std::this_thread::sleep_for(1s);
        engine.client = apps::testing::connect_when_ready(*engine.process, home);
        ASSERT_TRUE(engine.client);
      }
      // Held, not sent, not lost.
      const auto queue = engine.first_item("WatchQueue");
      EXPECT_TRUE(shows(queue, "what is in the photo") && shows(queue, "a plain one behind it")) << queue;
      const auto transcript = engine.first_item("WatchDocMessages");
      EXPECT_FALSE(shows(transcript, "a plain one behind it")) << transcript;
      engine.stop();
    }

    age_queue(home.data, attachment_deferral_ms);

    Engine engine(home);
    const auto id = engine.next_id++;
    engine.client->send(id, "WatchDocMessages", R"({"chatId":")" + chat + "\"}");
    // The first item and the changes after it, in order, until the reply.
    std::string transcript;
    (void)engine.client->item_where(
        id,
        [&](const json::Value& v) {
          transcript += json::write(v);
          return shows(transcript, R"("role":"assistant")");
        },
        30s);
    ASSERT_TRUE(shows(transcript, R"("role":"assistant")")) << "the message behind was not sent\n"
                                                            << engine.process->err();
    const auto failed = transcript.find("what is in the photo");
    const auto error = transcript.find(R"("message":")" + std::string(attachments_lost_resolution) + "\"");
    const auto behind = transcript.find("a plain one behind it");
    ASSERT_NE(failed, std::string::npos) << transcript;
    EXPECT_NE(error, std::string::npos) << transcript;
    EXPECT_LT(failed, error);
    EXPECT_LT(error, behind);
    EXPECT_FALSE(shows(engine.first_item("WatchQueue"), "what is in the photo"));
    engine.stop();
  }
}

}  // namespace
}  // namespace tessarin::engine::dochost::testing
