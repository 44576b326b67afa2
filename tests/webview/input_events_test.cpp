#include "webview/input_events.hpp"

#include <gtest/gtest.h>

namespace tessarin::webview {
namespace {

TEST(InputEvents, KeysAreGdkKeyNamesOrElseTheirFirstCharacter) {
  struct Case {
    const char* key;
    guint keyval;
  };
  for (const Case c : {Case{"Return", GDK_KEY_Return}, Case{"a", GDK_KEY_a}, Case{"F5", GDK_KEY_F5},
                       Case{"BackSpace", GDK_KEY_BackSpace}, Case{"\u00e9", GDK_KEY_eacute},
                       Case{"\u00e9t\u00e9", GDK_KEY_eacute}, Case{"\u20ac", GDK_KEY_EuroSign},
                       Case{"\xff\xfe", GDK_KEY_VoidSymbol}, Case{"", GDK_KEY_VoidSymbol}})
    EXPECT_EQ(keyval_for(c.key), c.keyval) << c.key;
}

TEST(InputEvents, OnlyTheSixInputCommandsAreInput) {
  EXPECT_EQ(input_kind("move"), InputKind::move);
  EXPECT_EQ(input_kind("down"), InputKind::down);
  EXPECT_EQ(input_kind("up"), InputKind::up);
  EXPECT_EQ(input_kind("scroll"), InputKind::scroll);
  EXPECT_EQ(input_kind("key_down"), InputKind::key_down);
  EXPECT_EQ(input_kind("key_up"), InputKind::key_up);
  for (const char* other : {"", "Move", "key", "click", "keydown"}) EXPECT_FALSE(input_kind(other)) << other;
}

}  // namespace
}  // namespace tessarin::webview
