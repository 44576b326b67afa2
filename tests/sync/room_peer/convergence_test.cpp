// Two room peers, each a child process with its own document and outbox,
// converge through the fake sync service while it drops their sockets.
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/line_child.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::sync {
namespace {

// The two peers need different device names: room_peer seeds its document's peer number from the
// name and starts its batch ids with it.
struct Peer {
  test::LineChild child;
  Peer(const test::FakeSync& fake, const std::string& folder, const std::string& device)
      : child({test::built_program("room_peer"), "--room-url", fake.room_url("c1"), "--base", fake.base(), "--outbox",
               folder, "--device", device}) {}
  // The document's text as the peer printed it last holds every line.
  bool holds(const std::vector<std::string>& wanted) const {
    // Each printed line carries the whole text, so one line must hold every wanted entry, in
    // whatever order. The text is JSON, so a line's end appears as a backslash and an n; matching
    // it too keeps "a1" from being found inside "a10".
    return child.wait_for_line([&](const std::string& line) {
      for (const auto& w : wanted)
        if (line.find("\"text\":") == std::string::npos || line.find(w + "\\n") == std::string::npos) return false;
      return true;
    });
  }
};

TEST(RoomPeers, TwoPeersConvergeWhileTheServiceDropsTheirSockets) {
  test::FakeSync fake;
  test::TempDir a_dir;
  test::TempDir b_dir;
  Peer a(fake, a_dir.path().string(), "dev-a");
  Peer b(fake, b_dir.path().string(), "dev-b");
  ASSERT_TRUE(a.child.started());
  ASSERT_TRUE(b.child.started());
  // Event -1 is printed after the join has succeeded, so the writes below reach a joined client.
  ASSERT_TRUE(a.child.wait_for_line([](const std::string& l) { return l.starts_with("{\"event\":-1,"); }));
  ASSERT_TRUE(b.child.wait_for_line([](const std::string& l) { return l.starts_with("{\"event\":-1,"); }));

  std::vector<std::string> wanted;
  for (int i = 0; i < 6; ++i) {
    const std::string from_a = "a" + std::to_string(i);
    const std::string from_b = "b" + std::to_string(i);
    ASSERT_TRUE(a.child.write_line(from_a));
    ASSERT_TRUE(b.child.write_line(from_b));
    wanted.push_back(from_a);
    wanted.push_back(from_b);
    // Sockets drop after rounds 1, 3 and 5. The last drop comes right after the final lines, which
    // may then have to arrive by replay.
    if (i % 2 == 1) fake.drop_sockets("c1");
  }
  EXPECT_TRUE(a.holds(wanted)) << "peer a did not converge";
  EXPECT_TRUE(b.holds(wanted)) << "peer b did not converge";
  // Six rounds of two lines make 12 changes; a replayed batch must not add a row.
  EXPECT_EQ(fake.rows("c1").size(), 12u) << "each change reached the room once";

  // End of input ends the peer's read loop; it then closes the room, flushes its outbox and
  // returns 0.
  a.child.close_stdin();
  b.child.close_stdin();
  EXPECT_EQ(a.child.wait_exit(), 0);
  EXPECT_EQ(b.child.wait_exit(), 0);
}

}  // namespace
}  // namespace tessarin::sync
