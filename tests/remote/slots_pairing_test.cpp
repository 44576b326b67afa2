// Connection slots and address blocking on the simulated clock, and the
// two pairing messages.
#include <deque>
#include <optional>

#include <gtest/gtest.h>

#include "remote/pairing_messages.hpp"
#include "remote/slots.hpp"

namespace tessarin::remote {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// Checks how connections are admitted and how the pairing messages are read and written. key()
// turns address text into the key under which ConnectionSlots and HandshakeFailures keep their
// counts, so a limit applies to whatever shares a key. A HandshakeSlot or SessionSlot is a place
// held by its owner: destroying it gives the place back, so containers and scopes in the tests
// decide what is in use. HandshakeFailures is handed the time with each call, which lets a block
// of many minutes be checked without waiting.
AddressKey key(std::string_view text) { return address_key(ip::make_address(text)); }

TEST(AddressKeys, ReduceToOneMachineOrPrefix) {
  // An IPv4 address mapped into IPv6 must share the key of its plain form, or one machine would
  // get two sets of limits. IPv6 addresses that agree in their first four groups share a key as
  // well.
  EXPECT_EQ(key("::ffff:192.0.2.7"), key("192.0.2.7"));
  EXPECT_NE(key("192.0.2.7"), key("192.0.2.8"));
  EXPECT_EQ(key("2001:db8:1:2::5"), key("2001:db8:1:2::9"));
  EXPECT_NE(key("2001:db8:1:2::5"), key("2001:db8:1:3::5"));
  EXPECT_NE(key("::c000:207"), key("192.0.2.7"));
}

// std::get throws when the variant holds a slot, so a connection let in by mistake fails the test
// here.
SlotRefusal refusal(const std::variant<HandshakeSlot, SlotRefusal>& v) { return std::get<SlotRefusal>(v); }

TEST(ConnectionSlots, AddressHandshakeAndSessionLimits) {
  auto slots = ConnectionSlots::create();
  std::vector<HandshakeSlot> held;
  // Four handshakes fill the limit of one address. Two such addresses, 4 + 4, fill the host's
  // limit of eight.
  for (int i = 0; i < 4; ++i) held.push_back(std::get<HandshakeSlot>(slots->try_handshake(key("192.0.2.7"))));
  auto fifth = slots->try_handshake(key("192.0.2.7"));
  EXPECT_EQ(refusal_text(refusal(fifth)), "too many connections from this address");
  for (int i = 0; i < 4; ++i) held.push_back(std::get<HandshakeSlot>(slots->try_handshake(key("192.0.2.8"))));
  // An unproven handshake would be shed to make room for the ninth, so all eight are proven to
  // reach the refusal.
  for (auto& slot : held) slot.mark_proven();
  auto ninth = slots->try_handshake(key("192.0.2.9"));
  EXPECT_EQ(refusal_text(refusal(ninth)), "too many handshakes in progress");
  // handshakes and sessions count the whole host whichever key is asked about; of_address counts
  // that key alone.
  EXPECT_EQ(slots->counts(key("192.0.2.7")).handshakes, 8u);
  held.pop_back();
  EXPECT_EQ(slots->counts(key("192.0.2.8")).of_address, 3u);
  EXPECT_TRUE(std::holds_alternative<HandshakeSlot>(slots->try_handshake(key("192.0.2.9"))));
}

// Full of handshakes, the host sheds the oldest one whose peer proved
// nothing for a new connection; proven ones stay, and so do the limits of
// each address.
TEST(ConnectionSlots, ANewConnectionTakesTheOldestUnprovenHandshakesPlace) {
  auto slots = ConnectionSlots::create();
  // The optional lets one slot be dropped in place while the others keep their indexes.
  std::vector<std::optional<HandshakeSlot>> held;
  auto take = [&](std::string_view address) {
    held.emplace_back(std::get<HandshakeSlot>(slots->try_handshake(key(address))));
  };
  for (int i = 0; i < 4; ++i) take("192.0.2.7");
  for (int i = 0; i < 4; ++i) take("192.0.2.8");
  // The oldest handshake is proven, so held[1] becomes the first candidate for shedding.
  held[0]->mark_proven();
  // The stranger's own address stays at its limit, shedding nothing.
  EXPECT_EQ(refusal_text(refusal(slots->try_handshake(key("192.0.2.7")))), "too many connections from this address");
  EXPECT_FALSE(held[1]->shed().is_cancelled());

  auto device = std::get<HandshakeSlot>(slots->try_handshake(key("192.0.2.9")));
  EXPECT_FALSE(held[0]->shed().is_cancelled());
  EXPECT_TRUE(held[1]->shed().is_cancelled());
  EXPECT_FALSE(held[2]->shed().is_cancelled());
  EXPECT_EQ(slots->counts(key("192.0.2.7")).handshakes, 8u);
  EXPECT_EQ(slots->counts(key("192.0.2.7")).of_address, 3u);
  // The shed slot gave its place back once: dropping it changes nothing.
  held[1].reset();
  EXPECT_EQ(slots->counts(key("192.0.2.7")).of_address, 3u);
  EXPECT_EQ(slots->counts(key("192.0.2.7")).handshakes, 8u);
  // A shed slot never becomes a session.
  auto newer = std::get<HandshakeSlot>(slots->try_handshake(key("192.0.2.10")));
  // held[2] is now the oldest unproven handshake. The slot in device is unproven too, but newer,
  // so it is left alone.
  EXPECT_TRUE(held[2]->shed().is_cancelled());
  EXPECT_EQ(refusal_text(std::get<SlotRefusal>(slots->try_session(*held[2]))), "too many handshakes in progress");
  // A proven device's slot becomes its session as usual.
  device.mark_proven();
  auto session = slots->try_session(device);
  EXPECT_TRUE(std::holds_alternative<SessionSlot>(session));
  // Promotion moves device out of the handshake count, 8 to 7, so the next take() fits without
  // shedding.
  EXPECT_EQ(slots->counts(key("192.0.2.9")).handshakes, 7u);

  // With every handshake proven, the next is refused.
  take("192.0.2.11");
  // held[1] was emptied above, hence the check before marking.
  for (auto& slot : held)
    if (slot) slot->mark_proven();
  newer.mark_proven();
  EXPECT_EQ(slots->counts(key("192.0.2.7")).handshakes, 8u);
  EXPECT_EQ(refusal_text(refusal(slots->try_handshake(key("192.0.2.12")))), "too many handshakes in progress");
}

TEST(ConnectionSlots, PromotionCarriesTheAddressCountAndSessionsAreBounded) {
  auto slots = ConnectionSlots::create();
  std::deque<SessionSlot> sessions;
  for (int i = 0; i < 16; ++i) {
    // A different address for each session keeps the limit of four per address out of the way.
    std::string addr = "10.0." + std::to_string(i) + ".1";
    auto hs = std::get<HandshakeSlot>(slots->try_handshake(key(addr)));
    sessions.push_back(std::get<SessionSlot>(slots->try_session(hs)));
    // Read while the promoted handshake slot is still in scope: the address must count once,
    // neither twice nor zero times.
    EXPECT_EQ(slots->counts(key(addr)).of_address, 1u);
  }
  EXPECT_EQ(slots->counts(key("10.0.0.1")).handshakes, 0u);
  {
    auto hs = std::get<HandshakeSlot>(slots->try_handshake(key("10.9.9.9")));
    EXPECT_EQ(slots->counts(key("10.9.9.9")).handshakes, 1u);
    // Sixteen sessions are the limit, so the seventeenth is refused. The refusal leaves the
    // handshake slot with hs, which gives it back at the end of this block.
    auto refused = slots->try_session(hs);
    EXPECT_EQ(refusal_text(std::get<SlotRefusal>(refused)), "too many sessions");
  }
  // The refused connection's handshake slot went back.
  EXPECT_EQ(slots->counts(key("10.9.9.9")).handshakes, 0u);
  EXPECT_EQ(slots->counts(key("10.9.9.9")).of_address, 0u);
  sessions.pop_front();
  EXPECT_EQ(slots->counts(key("10.0.0.1")).of_address, 0u);
  EXPECT_EQ(slots->counts(key("10.0.0.1")).sessions, 15u);
}

TEST(HandshakeFailures, FiveWithinAMinuteBlockForFifteen) {
  rt::Instant t0{};
  HandshakeFailures failures;
  AddressKey k = key("192.0.2.7");
  // Failures at 0, 1, 2 and 3 seconds make four, one short of a block.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(failures.record_failure(k, t0 + std::chrono::seconds(i)));
  // 61 seconds of quiet: the fifth starts a new count.
  EXPECT_FALSE(failures.record_failure(k, t0 + 64s));
  EXPECT_FALSE(failures.is_blocked(k, t0 + 64s));
  // With the failure at 64 s these three make four again; the one at 66 s is the fifth and starts
  // the block.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(failures.record_failure(k, t0 + 65s));
  EXPECT_TRUE(failures.record_failure(k, t0 + 66s));
  EXPECT_TRUE(failures.is_blocked(k, t0 + 66s + 899s));
  // The block lasts 900 seconds from the fifth failure and its end is exclusive: blocked at 899,
  // free at 900.
  EXPECT_FALSE(failures.is_blocked(k, t0 + 66s + 900s));
  EXPECT_TRUE(failures.is_blocked(key("2001:db8::1"), t0) == false);
}

TEST(HandshakeFailures, AFullTableDropsOnlyStaleUnblockedEntries) {
  rt::Instant t0{};
  HandshakeFailures failures;
  for (int i = 0; i < 4; ++i) failures.record_failure(key("192.0.2.1"), t0);  // blocked below
  failures.record_failure(key("192.0.2.1"), t0);
  // One blocked address, 4094 fillers and one recent entry add up to the 4096 that the table
  // holds.
  for (int i = 0; i < 4094; ++i) {
    std::string addr = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
    failures.record_failure(key(addr), t0);
  }
  failures.record_failure(key("192.0.2.2"), t0 + 59s);  // recent: stays
  ASSERT_EQ(failures.entries(), 4096u);
  // The new address finds the table full. The 4094 fillers are 60 seconds old and go; the blocked
  // entry, the one that is a second old and the new one stay, which makes three.
  failures.record_failure(key("192.0.2.3"), t0 + 60s);
  EXPECT_EQ(failures.entries(), 3u);
  EXPECT_TRUE(failures.is_blocked(key("192.0.2.1"), t0 + 60s));
}

TEST(PairingMessages, RequestsReadAndWriteTheirScopes) {
  struct Case {
    std::string text;
    // A missing or null list reads as nullopt, while an empty list stays an empty vector, so "not
    // stated" and "none" remain apart.
    std::optional<std::vector<RemoteScope>> scopes;
  };
  const Case cases[] = {
      {R"({"name":"n","platform":"p","appVersion":"1"})", std::nullopt},
      {R"({"name":"n","platform":"p","appVersion":"1","requestedScopes":null})", std::nullopt},
      {R"({"name":"n","platform":"p","appVersion":"1","requestedScopes":[],"x":1})", std::vector<RemoteScope>{}},
      {R"({"requestedScopes":["drive","observe","drive"],"name":"n","platform":"p","appVersion":"1"})",
       std::vector{RemoteScope::Observe, RemoteScope::Drive}},
  };
  for (const Case& c : cases) {
    auto r = read_pair_request(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->requested_scopes, c.scopes);
  }
  // Scopes are written in a fixed order without duplicates, whatever order the caller used: drive,
  // observe, drive becomes observe, drive.
  PairRequest req{"Phone", "ios", "0.4.0", std::vector{RemoteScope::Drive, RemoteScope::Observe, RemoteScope::Drive}};
  EXPECT_EQ(write_pair_request(req),
            R"({"name":"Phone","platform":"ios","appVersion":"0.4.0","requestedScopes":["observe","drive"]})");
  req.requested_scopes.reset();
  EXPECT_EQ(write_pair_request(req), R"({"name":"Phone","platform":"ios","appVersion":"0.4.0"})");
  // Refused in turn: a missing field, a number where text belongs, an unknown scope and a repeated
  // key. Unknown keys, by contrast, were accepted above.
  for (std::string_view bad : {R"({"name":"n","platform":"p"})", R"({"name":"n","platform":"p","appVersion":1})",
                               R"({"name":"n","platform":"p","appVersion":"1","requestedScopes":["root"]})",
                               R"({"name":"n","name":"m","platform":"p","appVersion":"1"})"}) {
    auto r = read_pair_request(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("invalid json: ")) << r.error().text();
  }
}

TEST(PairingMessages, ResultsAreTaggedByStatus) {
  EXPECT_EQ(write_pair_result(PairApproved{"host-1", "Office", {RemoteScope::Drive, RemoteScope::Observe}}),
            R"({"status":"approved","deviceId":"host-1","hostName":"Office","grantedScopes":["observe","drive"]})");
  EXPECT_EQ(write_pair_result(PairRejected{}), R"({"status":"rejected"})");
  EXPECT_EQ(write_pair_result(PairExpired{}), R"({"status":"expired"})");
  // The status comes last here, so the reader can't rely on seeing it before the fields that
  // depend on it.
  auto late_status = read_pair_result(R"({"deviceId":"h","hostName":"n","grantedScopes":["drive"],"status":"approved"})");
  ASSERT_TRUE(late_status);
  EXPECT_EQ(std::get<PairApproved>(*late_status).device_id, "h");
  auto rejected = read_pair_result(R"({"status":"rejected","why":"no"})");
  ASSERT_TRUE(rejected);
  EXPECT_TRUE(std::holds_alternative<PairRejected>(*rejected));
  // An approval without its host name, an unknown status and a missing status are all refused.
  for (std::string_view bad : {R"({"status":"approved","deviceId":"h","grantedScopes":[]})", R"({"status":"maybe"})",
                               R"({"deviceId":"h"})"})
    EXPECT_FALSE(read_pair_result(bad)) << bad;
}

}  // namespace
}  // namespace tessarin::remote
