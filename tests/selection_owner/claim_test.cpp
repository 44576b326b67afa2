// The claim and the serving loop run inside the test: a server that refuses
// the window or the timestamp property ends the claim with the step's text
// (never a wait without end), and idle INCR transfers expire on the owner's
// clock, which the test moves by hand.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "selection-owner/owner.hpp"
#include "selection-owner/record.hpp"
#include "selection-owner/run.hpp"
#include "selection_owner/x_fixture.hpp"
#include "selection_owner/x_requestor.hpp"

namespace tessarin::selection_owner {
namespace {

using namespace std::chrono_literals;
using test::XOwnerTest;

TEST_F(XOwnerTest, ARefusedWindowOrTimestampEndsTheClaimWithItsStep) {
  const auto payload = test::payload_of({{"text/plain", "x"}});
  const std::pair<ClaimFaults, std::string> cases[] = {
      {{.refuse_window = true}, "create_window: BadWindow (error 3)"},
      {{.refuse_timestamp = true}, "timestamp request: BadAtom (error 5)"},
  };
  for (const auto& [faults, prefix] : cases) {
    auto claimed = claim_clipboard(display(), payload, faults);
    ASSERT_FALSE(claimed.has_value()) << prefix;
    EXPECT_TRUE(claimed.error().starts_with(prefix)) << claimed.error();
  }
  auto claimed = claim_clipboard(display(), payload);
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_EQ(claimed->selection.sizes.direct_limit, 261'116u);
  EXPECT_EQ(claimed->selection.sizes.chunk_size, 1'048'576u);
  EXPECT_NE(claimed->selection.claim_time, 0u);

  // An atom name travels with a 16-bit length: a longer one is refused
  // rather than cut into another target's name.
  auto longest = claim_clipboard(display(), test::payload_of({{std::string(65'535, 'n'), "x"}}));
  EXPECT_TRUE(longest.has_value()) << longest.error();
  auto too_long = claim_clipboard(display(), test::payload_of({{std::string(65'536, 'n'), "x"}}));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "intern_atom: a target name is longer than 65535 bytes");

  auto unreachable = claim_clipboard(":59998", payload);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error(), "connect: the connection broke (socket, pipe or stream error)");
}

// The whole start-up in a child process, as the program runs it.
TEST_F(XOwnerTest, AClaimFailureWritesItsFailureRecord) {
  const std::string nonce = "ClaimNonce000001";
  const std::string bytes = encode_payload(test::payload_of({{"text/plain", "x"}}));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::memfd_create("payload", 0);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(99);
    auto vars = owner_env(nonce);
    vars["QUINDESK_SELECTION_PAYLOAD_FD"] = std::to_string(fd);
    ::_exit(run_selection_owner(env::Environment::from(vars), {.claim_faults = {.refuse_timestamp = true}}));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  auto record = json::read<FailureRecord>(std::string_view(test::read_file(record_path(nonce))));
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_TRUE(record->error.starts_with("timestamp request: BadAtom")) << record->error;
  EXPECT_EQ(record->nonce, nonce);
}

TEST_F(XOwnerTest, ATransferIdleForThirtySecondsIsDroppedAtTheNextRequest) {
  const std::string big = test::patterned_bytes(400'000);
  auto claimed = claim_clipboard(display(), test::payload_of({{"big/bytes", big}, {"text/plain", "small"}}));
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  std::atomic<std::int64_t> offset_ms{0};
  const auto base = std::chrono::steady_clock::now();
  std::thread serving([&] { serve(*claimed, [&] { return base + std::chrono::milliseconds(offset_ms.load()); }); });

  test::XRequestor r(display());
  ASSERT_TRUE(r.connected());
  const auto clipboard = r.atom("CLIPBOARD");
  const auto property = r.atom("INCOMING");
  const auto stalled = r.make_window();
  const auto lively = r.make_window();
  const auto other = r.make_window();

  for (auto w : {stalled, lively}) {
    r.convert(w, clipboard, r.atom("big/bytes"), property);
    ASSERT_EQ(r.wait_notify(w)->property, property);
  }
  // One keeps taking chunks; just short of the limit, nothing expires.
  offset_ms = 29'999;
  r.drain();
  r.get_property(lively, property, true);
  ASSERT_TRUE(r.wait_new_value(lively, property));
  r.convert(other, clipboard, r.atom("text/plain"), property);
  ASSERT_EQ(r.wait_notify(other)->property, property);

  // At 30 idle seconds the next request from anyone drops the stalled one;
  // its deletion then brings nothing.
  offset_ms = 30'000;
  r.convert(other, clipboard, r.atom("TARGETS"), property);
  ASSERT_EQ(r.wait_notify(other)->property, property);
  r.drain();
  r.get_property(stalled, property, true);
  r.convert(other, clipboard, r.atom("TIMESTAMP"), property);
  ASSERT_EQ(r.wait_notify(other)->property, property);
  EXPECT_EQ(r.get_property(stalled, property, false).type, static_cast<xcb_atom_t>(XCB_NONE));

  // The lively one was active at 29,999 ms: its chunk (all of the data, one
  // chunk holds a megabyte) waits, and the end marker follows.
  EXPECT_TRUE(test::same_bytes(r.get_property(lively, property, true).bytes, big));
  ASSERT_TRUE(r.wait_new_value(lively, property));
  const auto end = r.get_property(lively, property, true);
  EXPECT_EQ(end.type, r.atom("big/bytes"));
  EXPECT_TRUE(end.bytes.empty());

  // Taking the clipboard ends serving.
  r.take_selection(other, clipboard);
  serving.join();
}

}  // namespace
}  // namespace tessarin::selection_owner
