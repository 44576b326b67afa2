// A chat's transcript watched while the engine is still assembled: read
// from the store alone, then handed over to the host, which sends only what
// changed since.
#include "engine/dochost/early_transcripts.hpp"

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/dochost/doc_host.hpp"
#include "support.hpp"

namespace tessarin::engine::dochost {
namespace {

using testing::message;
using testing::text;

// Compared with the stream's output as plain text, so key order and spacing count, as do the
// `createdAt` and `deviceId` values that the `message` helper fills in.
constexpr std::string_view entry_m1 =
    R"({"id":"m1","role":"assistant","parts":[{"kind":"text","id":"t","text":"Hi"}],"createdAt":1,"deviceId":"dev"})";

// The early service and every host a test makes share one store, so what one host saves is what
// the early service reads next. `early` is built from `store` and must stay declared after it.
struct EarlyWatch : ::testing::Test {
  testing::TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<sync::DocsStore> store = *sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
  EarlyTranscripts early{"dev-A", store};

  std::shared_ptr<DocHost> make_host() {
    return DocHost::create({.device_id = "dev-A",
                            .docs = store,
                            .edge = std::nullopt,
                            .registry = nullptr,
                            .standalone = 0,
                            .executor = runtime.executor(),
                            .clock = rt::system_clock()});
  }
  // The stream the early service gives the call, or null when it declines.
  rpc::ReplyStreamPtr take(const std::string& params, std::optional<dispatch::AgentCaller> agent = std::nullopt) {
    auto call = dispatch::make_call("WatchDocMessages", *json::parse(params));
    call.agent = std::move(agent);
    auto taken = rt::block_on(runtime, early.try_call(call));
    // A failed wait, a failed call and an empty answer all become null, so a test that expects
    // null cannot tell an error from a decline. A reply that is not a stream would make `std::get`
    // throw.
    if (!taken || !*taken || !**taken) return nullptr;
    return std::move(std::get<rpc::ReplyStreamPtr>(***taken));
  }
  std::string next(rpc::ReplyStream& stream) {
    auto step = rt::block_on(runtime, stream.next());
    // Kept apart from "end", so that a failing stream cannot pass for one that finished properly.
    if (!step || !*step) return "no step";
    return **step ? json::write(***step) : "end";
  }
};

TEST_F(EarlyWatch, AStoredChatIsReadBeforeTheHostAndGoesOnOverItWithOnlyWhatChanged) {
  {
    // The chat as an earlier run left it.
    auto before = make_host();
    auto chat = *before->open_chat("c1");
    testing::append(*chat->doc, message("m1", {text("t", "Hi")}));
    ASSERT_TRUE(before->persist_snapshot(*chat));
    // Dropped by hand because `chat` would otherwise still hold the document while the host shuts
    // down.
    chat.reset();
    (void)rt::block_on(runtime, before->shutdown());
  }
  auto stream = take(R"({"chatId":"c1"})");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(next(*stream), R"({"reset":[)" + std::string(entry_m1) +
                               R"(],"contextUsage":null,"replayBaseline":{"entries":{"m1":{"t":2}}}})");

  // The engine is assembled; a reply arrives before the stream asks again.
  auto host = make_host();
  // The stream was taken before this host existed and has already sent its first item. The next
  // one must therefore continue from that item, now reading from the host.
  early.hand_over({host, {}});
  auto chat = *host->open_chat("c1");
  testing::append(*chat->doc, message("m2", {text("u", "Yes")}));
  const auto delta = next(*stream);
  // An upsert rather than a second reset: m2 is placed after m1, and m1 itself is not sent again.
  // The count of 2 still covers both messages.
  EXPECT_TRUE(delta.starts_with(R"({"upsert":[{"after":"m1","entry":{"id":"m2")")) << delta;
  EXPECT_NE(delta.find(R"("count":2)"), std::string::npos) << delta;
  // The stream goes on over the document the test opened, not over a second one.
  EXPECT_EQ(host->open_count(), 1u);
  // New calls now go to the host.
  EXPECT_EQ(take(R"({"chatId":"c1"})"), nullptr);
  chat.reset();
  (void)rt::block_on(runtime, host->shutdown());
}

TEST_F(EarlyWatch, CallsItCannotServeFromTheStoreAloneAreDeclined) {
  {
    auto before = make_host();
    auto chat = *before->open_chat("c1");
    ASSERT_TRUE(before->persist_snapshot(*chat));
    chat.reset();
    (void)rt::block_on(runtime, before->shutdown());
  }
  // A chat of the older form: what it opens as depends on the registry.
  ASSERT_TRUE(store->save_snapshot_at("old", testing::snapshot_of({message("m1", {text("t", "Hi")})}, "old"), 0, 1));
  // The plain call on c1 is served, so the c1 cases below are declined for the one thing each
  // changes, not because the chat cannot be read.
  ASSERT_NE(take(R"({"chatId":"c1"})"), nullptr);
  struct Case {
    const char* why;
    std::string params;
    std::optional<dispatch::AgentCaller> agent;
  };
  const Case cases[] = {
      {"no stored document", R"({"chatId":"new"})", std::nullopt},
      {"the older form", R"({"chatId":"old"})", std::nullopt},
      {"an opening tail", R"({"chatId":"c1","openingTail":true})", std::nullopt},
      {"a target device", R"({"chatId":"c1","targetDeviceId":"dev-A"})", std::nullopt},
      {"an agent's call", R"({"chatId":"c1"})", dispatch::AgentCaller{"c2"}},
      {"params that do not read", R"({"chat":"c1"})", std::nullopt},
  };
  // No host has been handed over here, so each null is a decline for the case's own reason and not
  // the one every new call gets after a handover.
  for (const auto& c : cases) EXPECT_EQ(take(c.params, c.agent), nullptr) << c.why;
}

TEST_F(EarlyWatch, AStreamWaitingForTheHostEndsWhenTheEngineStopsFirst) {
  {
    auto before = make_host();
    auto chat = *before->open_chat("c1");
    ASSERT_TRUE(before->persist_snapshot(*chat));
    chat.reset();
    (void)rt::block_on(runtime, before->shutdown());
  }
  auto stream = take(R"({"chatId":"c1"})");
  ASSERT_NE(stream, nullptr);
  // This item needs only the store; the step after it is the one that depends on a host.
  EXPECT_TRUE(next(*stream).starts_with(R"({"reset":[])"));
  // Called with no `hand_over` before it, so no host will ever come to continue the stream.
  early.finish();
  EXPECT_EQ(next(*stream), "end");
  // Asking again after the end neither waits nor fails; it gives the end once more.
  EXPECT_EQ(next(*stream), "end");
}

}  // namespace
}  // namespace tessarin::engine::dochost
