#include "proto/sidebar_pins.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tessarin::proto::sidebar_pins;

const std::string stamp = "0001766000000000-000001-dev-a";

// The suffix every key made with `stamp` carries: the stamp padded with NUL
// bytes to 149 bytes, in lowercase hexadecimal.
std::string suffix_of(const std::string& tie_break) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 149; ++i) {
    unsigned b = i < tie_break.size() ? static_cast<unsigned char>(tie_break[i]) : 0;
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

TEST(SidebarPins, KeyShapesBetweenNeighbours) {
  struct Case {
    std::optional<std::string> lower, upper;
    std::string expected;
  };
  const std::string s = suffix_of(stamp);
  const Case cases[] = {
      {std::nullopt, std::nullopt, "8" + s + "8"},
      {"8", "9", "88" + s + "8"},
      {std::nullopt, "1", "08" + s + "8"},
      {"8", std::nullopt, "c" + s + "8"},
      {std::nullopt, "8", "4" + s + "8"},
      {"2", "a", "6" + s + "8"},
      // upper extends lower: the digits of upper are followed until there is room
      {"8", "81", "808" + s + "8"},
      {"f", std::nullopt, "f8" + s + "8"},
  };
  for (const auto& c : cases) {
    auto key = key_between(c.lower, c.upper, stamp);
    ASSERT_TRUE(key.has_value()) << c.lower.value_or("-") << " " << c.upper.value_or("-");
    EXPECT_EQ(*key, c.expected);
    EXPECT_EQ(key->size(), c.expected.size());
    EXPECT_TRUE(is_valid_key(*key));
    if (c.lower) {
      EXPECT_LT(*c.lower, *key);
    }
    if (c.upper) {
      EXPECT_LT(*key, *c.upper);
    }
  }
}

TEST(SidebarPins, RepeatedInsertsStayOrdered) {
  // Insert again and again right after the same left neighbour and at the
  // front: every key stays valid and strictly between its neighbours.
  std::string lower = *key_between(std::nullopt, std::nullopt, "a");
  std::string upper = *key_between(lower, std::nullopt, "b");
  for (int i = 0; i < 20; ++i) {
    auto mid = key_between(lower, upper, "t" + std::to_string(i));
    ASSERT_TRUE(mid.has_value());
    ASSERT_TRUE(is_valid_key(*mid));
    ASSERT_LT(lower, *mid);
    ASSERT_LT(*mid, upper);
    upper = *mid;
  }
  auto first = key_between(std::nullopt, lower, "z");
  ASSERT_TRUE(first.has_value());
  EXPECT_LT(*first, lower);
}

TEST(SidebarPins, SameNeighboursDifferentDevicesGiveDifferentKeys) {
  auto a = key_between("8", "9", "0001-000001-device-a");
  auto b = key_between("8", "9", "0001-000001-device-b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_LT(std::string("8"), std::min(*a, *b));
  EXPECT_LT(std::max(*a, *b), std::string("9"));
}

TEST(SidebarPins, InvalidBounds) {
  struct Case {
    std::optional<std::string> lower, upper;
    std::string tie_break;
  };
  const Case cases[] = {
      {"8", "8", stamp},                       // equal
      {"9", "8", stamp},                       // reversed
      {"A", std::nullopt, stamp},              // uppercase digit
      {std::nullopt, "80", stamp},             // ends in 0
      {"", std::nullopt, stamp},               // empty key
      {"8g", std::nullopt, stamp},             // not hexadecimal
      {std::nullopt, std::nullopt, ""},        // empty tie-break
      {std::nullopt, std::nullopt, std::string(150, 'x')},
      {std::nullopt, std::nullopt, "caf\xc3\xa9"},
      {std::nullopt, std::nullopt, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    auto key = key_between(c.lower, c.upper, c.tie_break);
    ASSERT_FALSE(key.has_value()) << c.lower.value_or("-") << " " << c.upper.value_or("-") << " " << c.tie_break;
    EXPECT_EQ(key.error().message(), "Invalid pin ordering bounds");
  }
  EXPECT_TRUE(key_between(std::nullopt, std::nullopt, std::string(149, 'x')).has_value());
}

TEST(SidebarPins, KeyLengthLimits) {
  EXPECT_TRUE(is_valid_key(std::string(8192, 'f')));
  EXPECT_FALSE(is_valid_key(std::string(8193, 'f')));
  EXPECT_FALSE(is_valid_key("0"));
  EXPECT_TRUE(is_valid_key("01"));

  // Neighbours that share 8000 digits leave no room for the suffix.
  std::string prefix(8000, '7');
  auto key = key_between(prefix + "1", prefix + "2", stamp);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), "Pin ordering key is too long");

  // With room for the suffix and its last digit, the key is made.
  std::string shorter(8192 - 301, '7');
  auto fits = key_between(shorter + "1", shorter + "2", stamp);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 8192u);
  std::string one_more(8192 - 300, '7');
  auto too_long = key_between(one_more + "1", one_more + "2", stamp);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "Pin ordering key is too long");
}

}  // namespace
