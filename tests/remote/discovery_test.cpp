// The LAN advertisement's record: which addresses and port are announced,
// the names and the TXT values, and the outcome of announcing it through
// an advertiser that records, one that fails, and the one for machines
// without an mDNS daemon.
#include <gtest/gtest.h>

#include "remote/discovery.hpp"
#include "support/log_capture.hpp"

namespace tessarin::remote {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using tcp = asio::ip::tcp;

// make_address throws on malformed text, so a mistyped address fails the test instead of dropping
// out of the list.
std::vector<asio::ip::address> addrs(std::initializer_list<const char*> texts) {
  std::vector<asio::ip::address> out;
  for (const char* t : texts) out.push_back(make_address(t));
  return out;
}

TEST(LanAdvertisement, TheRecordAnnouncesOnlyAddressesWorthDialling) {
  const auto interfaces = addrs({"169.254.1.1", "192.168.1.5", "100.64.0.3", "10.0.0.2", "fe80::1", "fd7a:115c:a1e0::2",
                                 "2001:db8::7"});
  struct Case {
    std::string_view what;
    std::vector<tcp::endpoint> bound;
    // nullopt means that no record is made at all, which differs from a record with an empty list.
    std::optional<std::vector<std::string>> announced;
    std::uint16_t port = 0;
  };
  const Case cases[] = {
      {"every interface", {{make_address("0.0.0.0"), 7000}, {make_address("::"), 7000}},
       std::vector<std::string>{"192.168.1.5", "10.0.0.2", "2001:db8::7"}, 7000},
      {"loopback only", {{make_address("127.0.0.1"), 5}}, std::nullopt},
      {"tailnet only", {{make_address("100.64.0.3"), 5}}, std::nullopt},
      {"two ports: the first one's", {{make_address("192.168.1.5"), 7000}, {make_address("10.0.0.2"), 7001}},
       std::vector<std::string>{"192.168.1.5"}, 7000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto record = advertisement_record("0123456789abcdef", "Studio", "baff-e726-d961-dc5d", c.bound, interfaces);
    if (!c.announced) {
      EXPECT_FALSE(record);
      continue;
    }
    ASSERT_TRUE(record);
    std::vector<std::string> got;
    for (const auto& a : record->addresses) got.push_back(a.to_string());
    EXPECT_EQ(got, *c.announced);
    EXPECT_EQ(record->port, c.port);
  }
}

TEST(LanAdvertisement, NamesAndTxtValues) {
  const std::vector<tcp::endpoint> bound = {{make_address("192.168.1.5"), 28655}};
  // Dereferences the record unchecked, which holds because bound has an address that can be
  // announced. The interface list may be empty, as no wildcard needs it.
  auto txt = [&](std::string_view name) {
    return advertisement_record("0123456789abcdef", name, "baff-e726-d961-dc5d", bound, {})->txt;
  };
  auto record = advertisement_record("0123456789abcdef", "Studio", "baff-e726-d961-dc5d", bound, {});
  ASSERT_TRUE(record);
  // The names use the first 12 characters of the id; the TXT value keeps all 16.
  EXPECT_EQ(record->instance, "tessarin-0123456789ab");
  EXPECT_EQ(record->host, "tessarin-0123456789ab.local.");
  using Txt = std::vector<std::pair<std::string, std::string>>;
  // The order counts too: the name comes last, and the checks below find it with back().
  EXPECT_EQ(record->txt, (Txt{{"v", "1"}, {"id", "0123456789abcdef"}, {"fp", "baff-e726-d961-dc5d"}, {"n", "Studio"}}));
  EXPECT_EQ(txt("Office\nMac").back().second, "OfficeMac");
  EXPECT_EQ(txt("  Office  ").back().second, "Office");
  // The limit is 64 characters. A longer name becomes empty and is not cut short.
  EXPECT_EQ(txt(std::string(65, 'n')).back().second, "");
  EXPECT_EQ(txt(std::string(64, 'n')).back().second, std::string(64, 'n'));
}

// Stands in for a real advertiser: it keeps the records it is given, or refuses when fail is set,
// and counts the announcements that have ended.
struct Recording final : LanAdvertiser {
  std::vector<ServiceRecord> announced;
  int withdrawn = 0;
  bool fail = false;
  struct Running final : Advertisement {
    // Refers to the advertiser's own counter, so the advertiser must outlive the handles it gave
    // out.
    explicit Running(int& w) : withdrawn(w) {}
    ~Running() override { ++withdrawn; }
    int& withdrawn;
  };
  RemoteResult<std::unique_ptr<Advertisement>> advertise(const ServiceRecord& record) override {
    if (fail) return remote_fail(RemoteError::io("mdns: registration refused"));
    announced.push_back(record);
    return std::unique_ptr<Advertisement>(std::make_unique<Running>(withdrawn));
  }
};

TEST(LanAdvertisement, AnnouncingLogsItsOutcome) {
  auto& log = test::LogCapture::instance("trace");
  const auto record =
      *advertisement_record("0123456789abcdef", "Studio", "fp", {{make_address("192.168.1.5"), 28655}}, {});
  Recording advertiser;
  // The capture is a shared instance, so older lines must go before any are counted.
  log.clear();
  {
    // The announcement lasts as long as this handle; the end of the block destroys it, which is
    // what withdrawn counts.
    auto running = advertise(advertiser, record);
    ASSERT_TRUE(running);
    ASSERT_EQ(advertiser.announced.size(), 1u);
    EXPECT_EQ(advertiser.announced[0], record);
    auto lines = log.lines_with("remote: advertising on the local network");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("192.168.1.5"), std::string::npos);
    EXPECT_NE(lines[0].find("28655"), std::string::npos);
  }
  EXPECT_EQ(advertiser.withdrawn, 1);

  advertiser.fail = true;
  EXPECT_FALSE(advertise(advertiser, record));
  NoDaemonAdvertiser none;
  EXPECT_FALSE(advertise(none, record));
  auto warnings = log.lines_with("remote: mDNS advertisement failed");
  // The log was not cleared in between, so the warnings stand in the order of the calls: the
  // refusal first, then the missing daemon.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("mdns: registration refused"), std::string::npos);
  EXPECT_NE(warnings[1].find("mdns: no mDNS daemon is available"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::remote
