// A nudge from another device is recorded as a durable job before it is
// acknowledged: "wake" for a chat (two asterisks are a chat id too), the
// account's "reconcile" for "*"; a closed store acknowledges nothing.
#include "engine/device_room/nudge_sink.hpp"

#include <gtest/gtest.h>

#include "engine/dochost/support.hpp"

namespace tessarin::engine::device_room {
namespace {

struct NudgeSink : dochost::testing::HostTest {};

TEST_F(NudgeSink, EachNudgeIsAJobBeforeItsAck) {
  auto host = make_host();
  auto sink = room_nudge_sink(host, runtime.executor(), store);
  struct Case {
    const char* id;
    std::string_view kind;
  };
  for (const Case& c : {Case{"chat-1", sync::DocsStore::job_wake}, Case{"**", sync::DocsStore::job_wake},
                        Case{"*", sync::DocsStore::job_reconcile}}) {
    SCOPED_TRACE(c.id);
    EXPECT_TRUE(sink(c.id));
    auto version = store->job_version(c.id, c.kind);
    ASSERT_TRUE(version);
    EXPECT_TRUE(version->has_value());
  }
  auto other = store->job_version("*", sync::DocsStore::job_wake);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value()) << "\"*\" is no chat";
  settle();
  // The nudged chat was opened for its drain and delivery.
  EXPECT_NE(host->open_count(), 0u);

  // Without a store nothing is recorded and nothing acknowledged.
  auto without = room_nudge_sink(host, runtime.executor(), nullptr);
  EXPECT_FALSE(without("chat-2"));
  settle();
  rt::block_on(runtime, host->shutdown());
}

}  // namespace
}  // namespace tessarin::engine::device_room
