// A chat written while its room cannot be reached, on a disk that fills: a
// queued message is refused because it cannot be stored, the admission then
// stores again, batch by batch as far as the disk lets it, what failed to
// store around it, and the engine is killed. What the next start finds (the
// stored snapshot with the outbox replayed over it, all of which its room
// would be sent) holds the turn's changes, but never the refused message.
#include <gtest/gtest.h>

#include "api/queue/queue_params.hpp"
#include "base/http/client.hpp"
#include "base/runtime/task.hpp"
#include "engine/chat_rooms/chat_rooms.hpp"
#include "engine/dochost/queued_messages.hpp"
#include "engine/dochost/support.hpp"
#include "engine/support.hpp"
#include "support/eventually.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/fixed_tokens.hpp"
#include "support/small_disk.hpp"

namespace tessarin::engine::chat_rooms {
namespace {

using namespace std::chrono_literals;

using dochost::testing::StoreSpy;
using test::eventually;

// A text nothing else in a row holds, different for each seed (a row
// holds it as it was written).
std::string word(unsigned seed) { return test::incompressible(24, seed); }

std::string hex(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// From now on the store takes only outbox rows that hold one of `texts`
// (none: no row at all), as a disk with room for those alone would.
void take_only_rows_holding(StoreSpy& spy, const std::vector<std::string>& texts) {
  spy.exec("DROP TRIGGER IF EXISTS only_rows_holding");
  std::string none = "1";
  for (const auto& t : texts) none += " AND instr(NEW.bytes, X'" + hex(t) + "') = 0";
  spy.exec("CREATE TRIGGER only_rows_holding BEFORE INSERT ON chat_outbox WHEN " + none +
           " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
}

bool holds(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

struct RefusalKill : ::testing::Test {
  test::FakeSync fake;
  engine::testing::TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  http::Client http{runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true}};
  std::shared_ptr<sync::DocsStore> store = *sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
  std::shared_ptr<dochost::DocHost> host = dochost::DocHost::create({.device_id = "dev-a",
                                                                      .docs = store,
                                                                      .edge = dochost::EdgeSettings{fake.base()},
                                                                      .registry = nullptr,
                                                                      .standalone = 1,
                                                                      .executor = runtime.executor(),
                                                                      .clock = rt::system_clock(),
                                                                      .sessions = nullptr,
                                                                      .uploads = nullptr});
  std::shared_ptr<ChatRooms> rooms = ChatRooms::create(
      host, ChatRoomsOptions{.base_url = fake.base(),
                             .tokens = std::make_shared<test::FixedTokens>("room-token"),
                             .http = &http,
                             .registry = nullptr});

  RefusalKill() {
    // The room cannot be reached, by its socket or over HTTP.
    fake.refuse_dials(true);
    fake.answer_status("/chat2/", 503, 0);
    rooms->start();
  }
  ~RefusalKill() override {
    rt::block_on(runtime, rooms->shutdown());
    rt::block_on(runtime, host->shutdown());
    http.shutdown();
  }

  // A turn's reply holding `text`.
  void reply(dochost::OpenChat& chat, const std::string& id, const std::string& text) {
    auto r = chat.doc->append_message(dochost::testing::message(id, {dochost::testing::text(id + "-p", text)}));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(store->flush_outbox());
  }
  // Whether an outbox row of the chat holds `text`, as stored.
  bool stored_row_holds(const std::string& chat, const std::string& text) {
    auto rows = store->load_outbox(chat);
    return rows && std::ranges::any_of(*rows, [&](const sync::OutboxBatch& row) {
             return holds(std::string_view(reinterpret_cast<const char*>(row.bytes.data()), row.bytes.size()), text);
           });
  }
};

TEST_F(RefusalKill, AKillAfterARefusalNeverBringsTheRefusedChangeBack) {
  struct Case {
    std::string name;
    // A turn's change before the call failed to store, and the call's own
    // change could be stored but no snapshot; else nothing could be stored.
    bool earlier_failed;
  };
  const Case cases[] = {{"an earlier change failed, the call's own could be stored", true},
                        {"nothing could be stored", false}};
  StoreSpy spy(dir.path() / "docs.sqlite3");
  unsigned seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = "chat-" + std::to_string(seed);
    auto opened = host->open_chat(chat);
    ASSERT_TRUE(opened) << opened.error().message();
    auto open = *opened;
    ASSERT_TRUE(host->persist_snapshot(*open));
    const auto before = word(seed++), refused = word(seed++), after = word(seed++);

    spy.fail_snapshot_writes(true);
    take_only_rows_holding(spy, {});
    if (c.earlier_failed) ASSERT_NO_FATAL_FAILURE(reply(*open, "m0", before));
    take_only_rows_holding(spy, c.earlier_failed ? std::vector{refused} : std::vector<std::string>{});
    auto queued = rt::block_on(runtime, dochost::queue_message(host, {chat, {.prompt = "queued " + refused}, false}));
    ASSERT_FALSE(queued) << "answered ok: " << queued->id;
    take_only_rows_holding(spy, {});
    ASSERT_NO_FATAL_FAILURE(reply(*open, "m1", after));

    // The disk takes the turn's changes again, and the refused message if
    // anything still holds it; never the taking back of a change (which
    // holds none of these texts). The admission stores them again.
    take_only_rows_holding(spy, {before, refused, after});
    ASSERT_TRUE(eventually([&] { return stored_row_holds(chat, after); }, 30s)) << "the admission stored nothing again";

    // A kill now, then a start.
    const auto queue = dochost::testing::read_durable(*store, chat, [](doc::ChatDoc& doc) {
      std::string out;
      for (const auto& e : doc.read_queue()) out += e.request.prompt + "\n";
      return out;
    });
    EXPECT_FALSE(holds(queue, refused)) << "the refused message is back";
    EXPECT_FALSE(stored_row_holds(chat, refused)) << "its room would be sent the refused message";
    EXPECT_EQ(dochost::testing::durable_messages(*store, chat), c.earlier_failed ? "m0 m1" : "m1");
    spy.exec("DROP TRIGGER IF EXISTS only_rows_holding");
    spy.fail_snapshot_writes(false);
  }
}

}  // namespace
}  // namespace tessarin::engine::chat_rooms
