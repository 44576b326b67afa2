// Remote access replies: the two forms of a paired device, the key text
// (URL-safe Base64 without padding), audit entries and nearby hosts.
#include <gtest/gtest.h>

#include <string>

#include "api/replies/key_text.hpp"
#include "api/replies/remote_access.hpp"
#include "api_test_util.hpp"
#include "base/json/codec.hpp"

namespace tessarin::api {
namespace {

using testing::reply_text;

// Builds keys and replies by hand and compares their JSON with exact text, so member order,
// left-out members and enumerator names are pinned down. Keys come from key_of, which fills the
// whole array and then copies head over its front, so head must not be longer than the key. The
// key text is checked both ways on its own first, then inside the device replies. Device replies
// come in a single and a list form built from the same two records.
PublicKeyText key_of(std::initializer_list<std::uint8_t> head, std::uint8_t fill = 0) {
  PublicKeyText key;
  key.bytes.fill(fill);
  std::copy(head.begin(), head.end(), key.bytes.begin());
  return key;
}

TEST(KeyText, UrlSafeAlphabetWithoutPadding) {
  struct Case {
    PublicKeyText key;
    std::string_view text;
  };
  // 32 bytes are 256 bits, and 43 characters of 6 bits hold 258, so the last character carries 4
  // key bits and two zero bits. With a fill of 0xff it is 111100, or 60, which is "8" and not "_".
  const Case cases[] = {
      {key_of({}), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {key_of({}, 0xff), "__________________________________________8"},
      // 0xfb 0xff gives "-_" where the standard alphabet has "+/".
      {key_of({0xfb, 0xff, 0xbf}), "-_-_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {key_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
               29, 30, 31, 32}),
       "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_public_key_text(c.key), c.text);
    auto back = parse_public_key_text(c.text);
    // Guards the dereference below; a failure here ends the test, so later cases don't run.
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.key);
  }
  // One message serves each of these refusals, so a caller can't tell a wrong length from a wrong
  // character. In the text ending in "B" the last six bits are 000001; accepting it would give the
  // zero key a second spelling.
  const std::string_view refused[] = {
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",  // padded
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",    // 42 characters
      "+/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",   // the standard alphabet
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA B",
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB",   // unused low bits set: not the key's one text
      "",
  };
  for (auto text : refused) {
    auto read = parse_public_key_text(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message(), "invalid public key: expected 43 characters of URL-safe Base64");
  }
}

TEST(RemoteAccessReplies, PairedDeviceForms) {
  // last_seen_at stays unset here, so the replies leave out "lastSeenAt" instead of writing null
  // or 0.
  const PairedDevice never_seen{.id = "p1",
                                .name = "Laptop",
                                .platform = "macos",
                                .public_key = key_of({}),
                                .scopes = {RemoteScope::Observe, RemoteScope::Admin},
                                .created_at = 5};
  PairedDevice seen = never_seen;
  seen.last_seen_at = 9;
  seen.revoked = true;
  seen.scopes = {};
  const std::string key = "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"";
  EXPECT_EQ(reply_text(PairedDeviceReply{never_seen}),
            R"({"device":{"id":"p1","name":"Laptop","platform":"macos","publicKey":)" + key +
                R"(,"scopes":["observe","admin"],"createdAt":5,"revoked":false}})");
  // The list form puts fingerprint and connections beside the device's own members, not in a
  // nested object. Both entries share the id "p1" and both are written, in the given order: the
  // reply doesn't merge duplicates. Empty scopes are written as [].
  EXPECT_EQ(reply_text(PairedDevicesReply{{{never_seen, "fp1", 0}, {seen, "fp2", 2}}}),
            R"({"devices":[{"id":"p1","name":"Laptop","platform":"macos","publicKey":)" + key +
                R"(,"scopes":["observe","admin"],"createdAt":5,"revoked":false,"fingerprint":"fp1","connections":0},)"
                R"({"id":"p1","name":"Laptop","platform":"macos","publicKey":)" + key +
                R"(,"scopes":[],"createdAt":5,"lastSeenAt":9,"revoked":true,"fingerprint":"fp2","connections":2}]})");
  EXPECT_EQ(reply_text(PairedDevicesReply{}), R"({"devices":[]})");
  std::string scopes;
  // Casting 0 to 5 ties the names to the enumerators' numbers, so reordering RemoteScope breaks
  // this. A scope added at the end needs a higher bound to be covered.
  for (int i = 0; i < 6; ++i) scopes += reply_text(static_cast<RemoteScope>(i));
  EXPECT_EQ(scopes, R"("observe""drive""review""workspace""terminal""admin")");
  // The single form reads back, key text included.
  auto back = json::read<PairedDevice>(std::string_view(reply_text(seen)));
  ASSERT_TRUE(back) << back.error().message();
  // Comparing with seen covers the optional time, the revoked flag and an empty scope list in one
  // go.
  EXPECT_EQ(*back, seen);
}

TEST(RemoteAccessReplies, AuditEntriesAndNearbyHosts) {
  // Only these three members are set; the reply must then leave out the other five, "event" among
  // them.
  const RemoteAuditEntry quiet{.at = 1, .device_id = "p1", .outcome = AuditOutcome::Ok};
  const RemoteAuditEntry full{.at = 2,
                              .device_id = "p1",
                              .method = "ListChats",
                              .chat_id = "c1",
                              .outcome = AuditOutcome::Denied,
                              .event = AuditEvent::AccessChanged,
                              .address = "10.0.0.2:5000",
                              .detail = "scope review missing"};
  EXPECT_EQ(reply_text(RemoteAuditReply{{quiet, full}}),
            R"({"entries":[{"at":1,"deviceId":"p1","outcome":"ok"},)"
            R"({"at":2,"deviceId":"p1","method":"ListChats","chatId":"c1","outcome":"denied","event":"accessChanged",)"
            R"("address":"10.0.0.2:5000","detail":"scope review missing"}]})");
  std::string events;
  // The bound 9 matches the nine names below, in the order of their numbers, as with the scopes
  // above.
  for (int i = 0; i < 9; ++i) events += reply_text(static_cast<AuditEvent>(i));
  EXPECT_EQ(events,
            R"("paired""pairingRejected""pairingAbandoned""connected""disconnected""revoked""accessChanged""renamed""blocked")");
  EXPECT_EQ(reply_text(AuditOutcome::Error), R"("error")");
  // An empty address list is written as [], unlike the unset address of an audit entry, which is
  // left out.
  EXPECT_EQ(reply_text(NearbyHostsReply{{{.id = "h", .name = "Desk", .fingerprint = "f", .addresses = {}, .paired = true}}}),
            R"({"hosts":[{"id":"h","name":"Desk","fingerprint":"f","addresses":[],"paired":true}]})");
}

}  // namespace
}  // namespace tessarin::api
