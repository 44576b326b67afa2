// Pair links and typed codes: round trips, every detail text, and the code
// spellings a person may type.
#include <gtest/gtest.h>

#include "remote/keys.hpp"
#include "remote/offer.hpp"
#include "support/remote_link.hpp"

namespace tessarin::remote {
namespace {

Key32 filled(std::uint8_t b) { return test::filled_key(b); }

// A link that parses, with both address families, as the base for tests that add something to it.
std::string valid_link() {
  return format_link("dev-1", "Office Mac", filled(1), filled(2), {"192.0.2.7:4510", "[2001:db8::1]:4510"}, 1700000300);
}

TEST(PairLink, WrittenLinksParseBackUnchanged) {
  struct Case {
    std::string id, name;
    std::vector<std::string> addresses;
  };
  // The second case holds the characters with a meaning in a link: & = % + and a literal %25,
  // whose percent sign must be escaped again to come back unchanged. The others stand at the
  // limits: 128 bytes of id and name, no address at all, and eight addresses.
  const Case cases[] = {
      {"dev-1", "Office Mac", {"192.0.2.7:4510"}},
      {"a&b=c%d+e", "Jo's  M\xc3\xa4" "c & \xe6\x97\xa5\xe6\x9c\xac = 100% + 1", {"[2001:db8::1]:4510", "[fe80::1%25eth0]:1"}},
      {std::string(128, 'x'), std::string(128, 'y'), {}},
      {"d", "n", {"a:1", "b:2", "c:3", "d:4", "e:5", "f:6", "g:7", "h:8"}},
  };
  for (const Case& c : cases) {
    std::string link = format_link(c.id, c.name, filled(3), filled(4), c.addresses, 42);
    auto offer = PairOffer::parse(link);
    ASSERT_TRUE(offer) << link << " " << offer.error().text();
    EXPECT_EQ(offer->device_id, c.id);
    EXPECT_EQ(offer->host_name, c.name);
    EXPECT_EQ(offer->host_key, filled(3));
    EXPECT_EQ(offer->secret, filled(4));
    EXPECT_EQ(offer->addresses, c.addresses);
    EXPECT_EQ(offer->expires_at, 42u);
  }
}

TEST(PairLink, WriterProducesTheExactText) {
  // Fixes the order of the fields and the escaping. A space becomes %20 and never a plus sign, and
  // brackets are escaped while the colons of an address stay readable.
  EXPECT_EQ(format_link("d 1", "[x]", filled(0), filled(0), {"[::1]:5"}, 9),
            "tessarin://pair?v=1&d=d%201&n=%5Bx%5D&k=" + encode_key(filled(0)) + "&s=" + encode_key(filled(0)) +
                "&a=%5B::1%5D:5&e=9");
  EXPECT_EQ(encode_link_value("a-._~:Z9/+ &"), "a-._~:Z9%2F%2B%20%26");
}

TEST(PairLink, ParserAcceptsReorderedExtraAndLooselyWrittenLinks) {
  std::string k = encode_key(filled(1)), s = encode_key(filled(2));
  struct Case {
    std::string link;
    std::string name;
    std::size_t addresses;
  };
  // The fields may come in any order, and unknown or empty ones are ignored. In a value a plus
  // sign means a space, so a real one is written %2B. Empty entries in the address list are
  // skipped: ",,a:%2B1," holds one address. Blanks and line ends around the link don't count.
  const Case cases[] = {
      {"tessarin://pair?e=1&a=&s=" + s + "&k=" + k + "&n=Mac&d=x&v=1", "Mac", 0},
      {"  tessarin://pair?x=2&&v=01&d=x&n=My+Mac&k=" + k + "&s=" + s + "&a=,,a:%2B1,&e=+5&zz\r\n", "My Mac", 1},
      {"tessarin://pair?v=1&d=x&n=%2B&k=" + k + "&s=" + s + "&a=,&e=5", "+", 0},
  };
  for (const Case& c : cases) {
    auto offer = PairOffer::parse(c.link);
    ASSERT_TRUE(offer) << c.link << " " << offer.error().text();
    EXPECT_EQ(offer->host_name, c.name);
    EXPECT_EQ(offer->addresses.size(), c.addresses);
  }
}

TEST(PairLink, EveryRefusalHasItsDetail) {
  std::string k = encode_key(filled(1)), s = encode_key(filled(2));
  // Takes the values as they stand, without escaping, so that a case can put a broken escape or a
  // raw character into one field and keep the others valid.
  auto link = [&](std::string v, std::string d, std::string n, std::string kk, std::string ss, std::string a,
                  std::string e) {
    return "tessarin://pair?v=" + v + "&d=" + d + "&n=" + n + "&k=" + kk + "&s=" + ss + "&a=" + a + "&e=" + e;
  };
  std::string nine;
  // Builds h:1 to h:9, each valid by itself, so that their number, one above the limit, is the
  // reason for the refusal.
  for (int i = 1; i <= 9; ++i) nine += (i > 1 ? "," : "") + std::string("h:") + std::to_string(i);
  struct Case {
    std::string link;
    std::string text;
  };
  // The links with a missing field grow by one field at a time, and each also lacks the later
  // ones, so the error must name the first that is missing. A name made of control characters and
  // spaces is refused as if empty. Port 0 and 65536 lie just outside the range, and
  // 18446744073709551616 is 2^64, one more than 64 bits hold.
  const Case cases[] = {
      {"tessarin://Pair?v=1", "invalid pairing offer: not a tessarin://pair link"},
      {"https://example.com", "invalid pairing offer: not a tessarin://pair link"},
      {valid_link() + "&d=dev-1", "invalid pairing offer: `d` given twice"},
      {"tessarin://pair?d=x", "invalid pairing offer: missing `v`"},
      {"tessarin://pair?v=1", "invalid pairing offer: missing `d`"},
      {"tessarin://pair?v=1&d=x", "invalid pairing offer: missing `n`"},
      {"tessarin://pair?v=1&d=x&n=y", "invalid pairing offer: missing `k`"},
      {"tessarin://pair?v=1&d=x&n=y&k=" + k, "invalid pairing offer: missing `s`"},
      {"tessarin://pair?v=1&d=x&n=y&k=" + k + "&s=" + s, "invalid pairing offer: missing `a`"},
      {"tessarin://pair?v=1&d=x&n=y&k=" + k + "&s=" + s + "&a=", "invalid pairing offer: missing `e`"},
      {link("x", "x", "y", k, s, "", "1"), "invalid pairing offer: bad version"},
      {link("2", "x", "y", k, s, "", "1"), "invalid pairing offer: unsupported version 2"},
      {link("1", "", "y", k, s, "", "1"), "invalid pairing offer: bad device id"},
      {link("1", std::string(129, 'x'), "y", k, s, "", "1"), "invalid pairing offer: bad device id"},
      {link("1", "x%4", "y", k, s, "", "1"), "invalid pairing offer: bad percent escape"},
      {link("1", "x%", "y", k, s, "", "1"), "invalid pairing offer: bad percent escape"},
      {link("1", "x%zz", "y", k, s, "", "1"), "invalid pairing offer: bad percent escape"},
      {link("1", "%FF", "y", k, s, "", "1"), "invalid pairing offer: not UTF-8"},
      {link("1", "x", "%01+%7F%C2%85+", k, s, "", "1"), "invalid pairing offer: bad host name"},
      {link("1", "x", std::string(129, 'y'), k, s, "", "1"), "invalid pairing offer: bad host name"},
      {link("1", "x", "y", k + "=", s, "", "1"), "invalid pairing offer: bad host key"},
      {link("1", "x", "y", k, s.substr(1), "", "1"), "invalid pairing offer: bad secret"},
      {link("1", "x", "y", k, s, nine, "1"), "invalid pairing offer: too many addresses"},
      {link("1", "x", "y", k, s, "h:0", "1"), "invalid pairing offer: bad address"},
      {link("1", "x", "y", k, s, "h:", "1"), "invalid pairing offer: bad address"},
      {link("1", "x", "y", k, s, "h", "1"), "invalid pairing offer: bad address"},
      {link("1", "x", "y", k, s, ":5", "1"), "invalid pairing offer: bad address"},
      {link("1", "x", "y", k, s, "h:65536", "1"), "invalid pairing offer: bad address"},
      {link("1", "x", "y", k, s, "h:+", "1"), "invalid pairing offer: bad address"},
      {link("1", "x", "y", k, s, "h/x:5", "1"), "invalid pairing offer: bad address"},
      {link("1", "x", "y", k, s, "", "-1"), "invalid pairing offer: bad expiry"},
      {link("1", "x", "y", k, s, "", "18446744073709551616"), "invalid pairing offer: bad expiry"},
  };
  for (const Case& c : cases) {
    auto offer = PairOffer::parse(c.link);
    ASSERT_FALSE(offer) << c.link;
    EXPECT_EQ(offer.error().text(), c.text) << c.link;
  }
}

TEST(PairLink, LengthIsCheckedAfterTrimming) {
  std::string link = valid_link();
  // The 3 characters taken off are "&x=", so the link comes to exactly 2048. The parser ignores
  // the unknown field, which makes it usable as padding.
  link += "&x=" + std::string(2048 - link.size() - 3, 'p');
  ASSERT_EQ(link.size(), 2048u);
  // The blanks would bring the text to 2051 bytes, so it passes just because they are removed
  // before the length is checked.
  EXPECT_TRUE(PairOffer::parse("  " + link + "\n"));
  auto too_long = PairOffer::parse(link + "p");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, RemoteErrorKind::TooLarge);
  EXPECT_EQ(too_long.error().text(), "message exceeds 2048 bytes");
}

TEST(TypedCode, KnownValueAndItsSpellings) {
  // Twelve characters of 5 bits carry 60 bits. This value begins with the bits 00000 00100 10001
  // 10100, which are 0, 4, 17 and 20, written 0, 4, H and M.
  EXPECT_EQ(format_code(0x0123456789ABCDE), "04HM-ASW9-NF6Y");
  for (std::string_view text : {"04HM-ASW9-NF6Y", "04hm-asw9-nf6y", "04HMASW9NF6Y", " 04HM ASW9 NF6Y ", "O4HM-ASW9-NF6Y"})
    EXPECT_EQ(parse_code(text), 0x0123456789ABCDEu) << text;
  EXPECT_EQ(parse_code("IIII-LLLL-iiii"), parse_code("1111-1111-1111"));
  EXPECT_EQ(parse_code("oooo-0000-OOOO"), 0u);
  for (int round = 0; round < 32; ++round) {
    auto v = random_code_value();
    ASSERT_TRUE(v);
    // A value of 2^60 or more wouldn't fit in twelve characters and couldn't come back from the
    // round trip.
    EXPECT_LT(*v, 1ull << 60);
    EXPECT_EQ(parse_code(format_code(*v)), *v);
  }
}

TEST(TypedCode, RefusalsNameTheirReason) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // U isn't in the alphabet, and an underscore isn't a separator as hyphens and spaces are. A
  // character that doesn't belong gets its own message; eleven, thirteen or no characters get the
  // one about the length.
  for (const Case& c : {Case{"04HM-ASW9-NF6U", "invalid pairing offer: the code has a character that isn't in it"},
                        Case{"04HM_ASW9-NF6Y", "invalid pairing offer: the code has a character that isn't in it"},
                        Case{"04HM-ASW9-NF6\xc3\xa9", "invalid pairing offer: the code has a character that isn't in it"},
                        Case{"04HM-ASW9-NF6", "invalid pairing offer: the code has 12 characters"},
                        Case{"04HM-ASW9-NF6YY", "invalid pairing offer: the code has 12 characters"},
                        Case{"", "invalid pairing offer: the code has 12 characters"}}) {
    auto v = parse_code(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(), c.error);
  }
}

TEST(CleanText, DropsControlsTrimsAndLimits) {
  struct Case {
    std::string_view in;
    std::size_t limit;
    std::optional<std::string> out;
  };
  // A dropped control leaves no gap, so the tab in "Mac\tBook" joins the words. The bytes c2 85
  // are one control character in UTF-8 and go together. The limit counts bytes: three letters of
  // two bytes each are 6 and exceed 5. Text that is too long is refused, not cut, and so is text
  // with nothing left.
  const Case cases[] = {
      {"  Mac\tBook\x7f  ", 64, "MacBook"},
      {"A\xc2\x85" "B", 64, "AB"},
      {"\x01\x02 \n", 64, std::nullopt},
      {"abcd", 4, "abcd"},
      {"abcde", 4, std::nullopt},
      {"\xc3\xa4\xc3\xa4\xc3\xa4", 5, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_text(c.in, c.limit), c.out) << c.in;
}

}  // namespace
}  // namespace tessarin::remote
