// What a hand-made requestor sees: refusals, the built-in targets, the
// request's own time in the notification, and the limits of the INCR table.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "selection_owner/x_fixture.hpp"
#include "selection_owner/x_requestor.hpp"

namespace tessarin::selection_owner {
namespace {

using test::XOwnerTest;

std::vector<std::uint32_t> words(const std::string& bytes) {
  std::vector<std::uint32_t> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

TEST_F(XOwnerTest, RefusesWhatItDoesNotHoldAndAnswersBuiltIns) {
  auto owner = serving_owner(test::payload_of({{"text/plain", "plain"}, {"TARGETS", "not the list"}}),
                             "RequestNonce0001");
  test::XRequestor r(display());
  ASSERT_TRUE(r.connected());
  const auto w = r.make_window();
  const auto clipboard = r.atom("CLIPBOARD");
  const auto property = r.atom("ANSWER");

  struct Refused {
    const char* what;
    xcb_atom_t selection;
    xcb_atom_t target;
  };
  const Refused refused[] = {
      {"another selection", r.atom("PRIMARY"), r.atom("text/plain")},
      {"a selection named by a client", r.atom("MY_SELECTION"), r.atom("TARGETS")},
      {"MULTIPLE", clipboard, r.atom("MULTIPLE")},
      {"a target not held", clipboard, r.atom("text/html")},
  };
  for (const auto& c : refused) {
    // Sent straight to the owner's window: X only routes CLIPBOARD to it.
    xcb_selection_request_event_t request{};
    request.response_type = XCB_SELECTION_REQUEST;
    request.time = 4321;
    request.owner = 0;
    request.requestor = w;
    request.selection = c.selection;
    request.target = c.target;
    request.property = property;
    auto* owner_reply = xcb_get_selection_owner_reply(r.connection(), xcb_get_selection_owner(r.connection(), clipboard), nullptr);
    ASSERT_NE(owner_reply, nullptr);
    request.owner = owner_reply->owner;
    std::free(owner_reply);
    char event[32] = {};
    std::memcpy(event, &request, sizeof request);
    xcb_send_event(r.connection(), 0, request.owner, XCB_EVENT_MASK_NO_EVENT, event);
    xcb_flush(r.connection());
    const auto notify = r.wait_notify(w);
    ASSERT_TRUE(notify.has_value()) << c.what;
    EXPECT_EQ(notify->property, static_cast<xcb_atom_t>(XCB_NONE)) << c.what;
    EXPECT_EQ(notify->time, 4321u) << c.what;
    EXPECT_EQ(notify->selection, c.selection) << c.what;
    EXPECT_EQ(notify->target, c.target) << c.what;
    EXPECT_EQ(r.get_property(w, property, false).type, static_cast<xcb_atom_t>(XCB_NONE)) << c.what;
  }

  // Property None: the answer goes into the property named like the target.
  const auto timestamp = r.atom("TIMESTAMP");
  r.convert(w, clipboard, timestamp, XCB_NONE);
  auto notify = r.wait_notify(w);
  ASSERT_TRUE(notify.has_value());
  EXPECT_EQ(notify->property, timestamp);
  const auto stamp = r.get_property(w, timestamp, true);
  EXPECT_EQ(stamp.type, static_cast<xcb_atom_t>(XCB_ATOM_INTEGER));
  EXPECT_EQ(stamp.format, 32);
  ASSERT_EQ(words(stamp.bytes).size(), 1u);
  EXPECT_NE(words(stamp.bytes)[0], 0u);

  // A payload target named TARGETS is listed, but the request gets the list.
  r.convert(w, clipboard, r.atom("TARGETS"), property);
  ASSERT_TRUE(r.wait_notify(w).has_value());
  const auto list = r.get_property(w, property, true);
  EXPECT_EQ(list.type, static_cast<xcb_atom_t>(XCB_ATOM_ATOM));
  EXPECT_EQ(words(list.bytes),
            (std::vector<std::uint32_t>{r.atom("text/plain"), r.atom("TARGETS"), r.atom("TARGETS"), timestamp}));
}

TEST_F(XOwnerTest, HoldsEightTransfersAndFreesThoseOfDestroyedWindows) {
  const std::string big = test::patterned_bytes(600'000);
  auto owner = serving_owner(test::payload_of({{"big/bytes", big}}), "IncrNonce0000001");
  test::XRequestor r(display());
  ASSERT_TRUE(r.connected());
  const auto clipboard = r.atom("CLIPBOARD");
  const auto target = r.atom("big/bytes");
  const auto property = r.atom("INCOMING");
  const auto incr = r.atom("INCR");

  const auto ask = [&](xcb_window_t w) {
    r.convert(w, clipboard, target, property);
    const auto notify = r.wait_notify(w);
    return notify ? notify->property : xcb_atom_t{0xffffffff};
  };
  std::vector<xcb_window_t> windows;
  for (int i = 0; i < 8; ++i) {
    windows.push_back(r.make_window());
    ASSERT_EQ(ask(windows.back()), property) << i;
    EXPECT_EQ(r.get_property(windows.back(), property, false).type, incr);
  }
  const auto ninth = r.make_window();
  EXPECT_EQ(ask(ninth), static_cast<xcb_atom_t>(XCB_NONE));

  // A repeated request restarts its transfer from the first byte, even after
  // a chunk was taken.
  r.drain();
  r.get_property(windows[0], property, true);
  ASSERT_TRUE(r.wait_new_value(windows[0], property));
  EXPECT_EQ(r.get_property(windows[0], property, false).bytes.size(), std::min<std::size_t>(big.size(), 1'048'576));
  ASSERT_EQ(ask(windows[0]), property);
  EXPECT_TRUE(test::same_bytes(r.read_incr(windows[0], property).value_or(""), big));

  // The finished one and the destroyed ones leave room for new requestors.
  for (std::size_t i = 1; i < windows.size(); ++i) r.destroy_window(windows[i]);
  std::vector<xcb_window_t> later;
  for (int i = 0; i < 8; ++i) {
    later.push_back(r.make_window());
    EXPECT_EQ(ask(later.back()), property) << i;
  }
  // A full table refuses even xclip; once those windows are gone the owner
  // serves everyone again.
  EXPECT_NE(paste("big/bytes").exit_code, 0);
  for (auto w : later) r.destroy_window(w);
  EXPECT_TRUE(test::same_bytes(paste("big/bytes").out, big));
}

}  // namespace
}  // namespace tessarin::selection_owner
