// Tool payloads a turn kept in full move into sidecars through the fake
// sync service: stored first, swapped for their references after, read
// back on another device; kept in the reply while the service refuses
// them; and taken up again by the next engine when the previous one
// stopped between the upload and the swap.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/http/client.hpp"
#include "base/json/codec.hpp"
#include "base/runtime/task.hpp"
#include "doc/chat/tool_payloads.hpp"
#include "engine/chat_rooms/chat_rooms.hpp"
#include "engine/dochost/support.hpp"
#include "engine/support.hpp"
#include "support/eventually.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/fixed_tokens.hpp"

namespace tessarin::engine::chat_rooms {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// 3009 bytes in all: 4 for the opening fence line, 3000 of filler and 5 for the closing fence. The
// tests compare this exact text with the stored blob, and its size with the reference's byte
// count.
const std::string full_output = "```\n" + std::string(3000, 'o') + "\n```\n";
const doc::ToolDiff change{"src/a.cpp", std::string("one\n"), "one\ntwo\n"};

// One engine: the rooms work on the host and the host on the store, so they are shut down in the
// opposite order.
struct Side {
  std::shared_ptr<sync::DocsStore> store;
  std::shared_ptr<dochost::DocHost> host;
  std::shared_ptr<ChatRooms> rooms;

  std::shared_ptr<dochost::OpenChat> open(std::string_view chat) {
    auto c = host->open_chat(chat);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
  // The chat's tool part `part` as its transcript holds it.
  std::optional<doc::part::Tool> tool(std::string_view chat, std::string_view part) {
    // Reads the transcript anew on each call, so a polling test sees the swap once it has
    // happened. An unreadable transcript and a missing part both give nullopt, which a poll takes
    // as not yet there.
    auto messages = open(chat)->doc->read_messages();
    if (!messages) return std::nullopt;
    for (const auto& m : *messages)
      for (const auto& p : m.parts)
        if (const auto* t = std::get_if<doc::part::Tool>(&p); t && t->id == part) return *t;
    return std::nullopt;
  }
};

// A finished reply of `device` whose tool part kept its output and file
// change in full, as a turn leaves it.
void write_reply(doc::ChatDoc& doc, std::string_view device) {
  doc::part::Tool tool;
  tool.id = "t1";
  tool.call = doc::tool::Exec{"make"};
  tool.resolved = true;
  std::vector<doc::MessagePart> parts{doc::MessagePart(std::move(tool))};
  // The payloads go into the parts before the message is finished with them. The result's id has
  // to be that of the tool part, "t1", for the two to belong together.
  ASSERT_TRUE(doc::keep_tool_payloads(parts, doc::event::ToolResult{"t1", false, full_output, change}));
  auto began = doc.begin_message("m1", device, 1);
  ASSERT_TRUE(began) << began.error().message();
  ASSERT_TRUE(doc.finish_message_at(std::move(*began), parts, doc::MessageStatus::Complete, 2));
}

// Counts uploads by prefix, so "/blob/c1/t1" also takes in "/blob/c1/t1.diff": one complete move
// adds 2. Requests the service answered with 503 count too.
int blob_puts(const test::FakeSync& fake) {
  int puts = 0;
  for (const auto& seen : fake.http_requests())
    if (seen.method == "PUT" && seen.target.starts_with("/blob/c1/t1")) ++puts;
  return puts;
}

// Members are destroyed in reverse order, so the sides go before the HTTP client, the runtime and
// the fake service they use.
struct ToolPayloadMoves : ::testing::Test {
  test::FakeSync fake;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  http::Client http{runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true}};
  std::shared_ptr<test::FixedTokens> tokens = std::make_shared<test::FixedTokens>("room-token");
  // The directories belong to the fixture and not to a side, so a second engine can open the store
  // that an earlier one left behind.
  engine::testing::TempDir dir_a;
  engine::testing::TempDir dir_b;
  // Held by pointer so that the references add_side returns stay valid when the vector grows.
  std::vector<std::unique_ptr<Side>> sides;

  // With `start` false the rooms are created but do no work of their own, which leaves a test free
  // to set up what a stopped engine would have left.
  Side& add_side(std::string device, const std::filesystem::path& dir, bool start = true) {
    auto side = std::make_unique<Side>();
    auto store = sync::DocsStore::open(dir, {.clock = rt::system_clock()});
    EXPECT_TRUE(store);
    side->store = *store;
    side->host = dochost::DocHost::create({.device_id = std::move(device),
                                           .docs = side->store,
                                           .edge = dochost::EdgeSettings{fake.base()},
                                           .registry = nullptr,
                                           .standalone = 1u,
                                           .executor = runtime.executor(),
                                           .clock = rt::system_clock(),
                                           .sessions = nullptr,
                                           .uploads = nullptr});
    // The short payload_retry lets a refused upload be repeated within the time a test polls for
    // it.
    side->rooms = ChatRooms::create(side->host, ChatRoomsOptions{.base_url = fake.base(),
                                                                 .tokens = tokens,
                                                                 .http = &http,
                                                                 .registry = nullptr,
                                                                 .payload_retry = 200ms});
    if (start) side->rooms->start();
    sides.push_back(std::move(side));
    return *sides.back();
  }

  // The rooms stop first because they still use the host while shutting down.
  void stop(Side& side) {
    rt::block_on(runtime, side.rooms->shutdown());
    rt::block_on(runtime, side.host->shutdown());
  }

  void TearDown() override {
    // Stops whatever is still in `sides`, so a test that stops a side itself must also take it out
    // of the vector. The HTTP client closes last, after its users.
    for (auto& side : sides) stop(*side);
    http.shutdown();
  }
};

TEST_F(ToolPayloadMoves, APayloadIsStoredThenSwappedForItsReferencesAndReadsBackElsewhere) {
  auto& a = add_side("dev-a", dir_a.path());
  auto chat = a.open("c1");
  write_reply(*chat->doc, "dev-a");
  a.rooms->move_tool_payloads(chat, "m1");
  // The move runs in the background, so the test waits for the counter. The output and the file
  // change of the one tool part count as a single move.
  ASSERT_TRUE(eventually([&] { return a.rooms->payloads_moved() == 1; })) << "never moved";
  // The "-" stands in for a missing blob, so that case fails as a plain mismatch.
  EXPECT_EQ(fake.blob("c1/t1").value_or("-"), full_output);
  EXPECT_EQ(fake.blob("c1/t1.diff").value_or("-"), json::write(change));
  auto moved = a.tool("c1", "t1");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->output_ref, "c1/t1");
  // The size is that of the full text, 3009, although the part now holds only the preview.
  EXPECT_EQ(moved->output_bytes, full_output.size());
  EXPECT_EQ(moved->output, doc::tool_output_preview(full_output));
  EXPECT_FALSE(moved->diff);
  EXPECT_EQ(moved->diff_ref, "c1/t1.diff");

  // Another device gets the references with the rows and reads the
  // payloads from the service.
  auto& b = add_side("dev-b", dir_b.path());
  (void)b.open("c1");
  // Until the rows arrive there is no tool part at all, so the condition checks for the part
  // before its fields.
  EXPECT_TRUE(eventually([&] {
    auto t = b.tool("c1", "t1");
    return t && t->output_ref && !t->diff;
  }));
  auto output = rt::block_on(runtime, b.rooms->sidecars().fetch("c1/t1"));
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(*output, full_output);
  auto diff = rt::block_on(runtime, b.rooms->sidecars().fetch("c1/t1.diff"));
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_EQ(*diff, json::write(change));
  // The other device moves nothing of a reply it did not write.
  EXPECT_EQ(b.rooms->payloads_moved(), 0u);
}

TEST_F(ToolPayloadMoves, WhileTheServiceRefusesThePayloadStaysInTheReplyAndIsTriedAgain) {
  // The count of 0 keeps the refusal in force until the call with -1 below lifts it.
  fake.answer_status("/blob/", 503, 0);
  auto& a = add_side("dev-a", dir_a.path());
  auto chat = a.open("c1");
  write_reply(*chat->doc, "dev-a");
  a.rooms->move_tool_payloads(chat, "m1");
  ASSERT_TRUE(eventually([&] { return blob_puts(fake) >= 2; })) << "not tried again";
  EXPECT_EQ(a.rooms->payloads_moved(), 0u);
  auto kept = a.tool("c1", "t1");
  ASSERT_TRUE(kept);
  // Output, file change and missing reference are checked together: a part must not point to a
  // blob the service never took, nor lose the only copy of its payload.
  EXPECT_EQ(kept->output, full_output) << "the full output stays until it is stored";
  EXPECT_EQ(kept->diff, change);
  EXPECT_FALSE(kept->output_ref);

  // The move is not requested again here. The rooms still remember the refused payload and repeat
  // the upload by themselves.
  fake.answer_status("/blob/", 503, -1);
  ASSERT_TRUE(eventually([&] { return a.rooms->payloads_moved() == 1; })) << "never moved";
  EXPECT_EQ(fake.blob("c1/t1").value_or("-"), full_output);
  auto moved = a.tool("c1", "t1");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->output_ref, "c1/t1");
}

TEST_F(ToolPayloadMoves, TheNextEngineTakesUpAPayloadStoredBeforeTheSwap) {
  {
    // This engine stored the payload and stopped before the swap.
    auto& first = add_side("dev-a", dir_a.path(), false);
    write_reply(*first.open("c1")->doc, "dev-a");
    // Placed straight into the fake service, without a PUT request, so it does not add to the
    // count checked at the end. The file change is left out, so only half of the payload is
    // stored.
    fake.put_blob("c1/t1", full_output);
    stop(first);
    // Drops the stopped side, so TearDown does not stop it twice and its store is released before
    // the directory is opened again. `first` dangles from here on.
    sides.clear();
  }
  auto& next = add_side("dev-a", dir_a.path());
  // Checks only that the part survived the restart, not whether it is still in full: the started
  // rooms may already have swapped it.
  auto kept = next.tool("c1", "t1");
  ASSERT_TRUE(kept);
  ASSERT_TRUE(eventually([&] { return next.rooms->payloads_moved() == 1; })) << "not taken up";
  auto moved = next.tool("c1", "t1");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->output_ref, "c1/t1");
  EXPECT_EQ(moved->diff_ref, "c1/t1.diff");
  // The same bytes under the same name, stored again.
  EXPECT_EQ(fake.blob("c1/t1").value_or("-"), full_output);
  EXPECT_EQ(blob_puts(fake), 2) << "the output and the file change, once each";
}

}  // namespace
}  // namespace tessarin::engine::chat_rooms
