// The owner under a real X server with the real clipboard clients: what
// xclip and xsel paste, large targets by INCR, its record while it serves,
// and how it ends.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "selection-owner/proc_stat.hpp"
#include "selection-owner/record.hpp"
#include "selection-owner/transfer.hpp"
#include "selection_owner/x_fixture.hpp"
#include "selection_owner/x_requestor.hpp"

namespace tessarin::selection_owner {
namespace {

using test::XOwnerTest;

TEST_F(XOwnerTest, PastesEveryTargetExactlyAndEndsWhenXclipCopies) {
  const std::string text = "h\xc3\xa9llo w\xc3\xb6rld\n\ttabs and \"quotes\"";
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 256; ++i) png.push_back(static_cast<char>(i));
  auto owner = serving_owner(test::payload_of({{"text/plain", text}, {"UTF8_STRING", text}, {"image/png", png}}),
                             "FirstNonce000001");

  const auto record = json::read<OwnerRecord>(std::string_view(test::read_file(record_path("FirstNonce000001"))));
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->display, sanitize_display(display()));
  EXPECT_EQ(record->nonce, "FirstNonce000001");
  EXPECT_EQ(record->pid, static_cast<std::uint32_t>(owner->pid()));
  EXPECT_EQ(record->start_ticks, read_start_ticks(owner->pid()));
  EXPECT_NE(record->window, 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state_dir()), std::filesystem::directory_iterator()), 1);

  const auto targets = paste("TARGETS");
  EXPECT_EQ(targets.exit_code, 0);
  EXPECT_EQ(targets.out, "text/plain\nUTF8_STRING\nimage/png\nTARGETS\nTIMESTAMP\n");
  EXPECT_EQ(paste("text/plain").out, text);
  EXPECT_EQ(paste("image/png").out, png);
  const auto xsel = xsel_paste();
  EXPECT_EQ(xsel.exit_code, 0);
  EXPECT_EQ(xsel.out, text);
  EXPECT_NE(paste("text/html").exit_code, 0);

  EXPECT_EQ(copy_with({*test::find_program("xclip"), "-i", "-selection", "clipboard"}, "taken"), 0);
  EXPECT_EQ(owner->wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(record_path("FirstNonce000001")));
  EXPECT_EQ(paste("UTF8_STRING").out, "taken");
}

TEST_F(XOwnerTest, LargeTargetsGoByIncrAndTheDirectLimitIsTheEdge) {
  const std::string big = test::patterned_bytes(3 * 1024 * 1024 + 17);
  const std::string big_text = test::patterned_text(3 * 1024 * 1024 + 5);
  const std::size_t limit = 261'116;  // Xvfb offers big requests
  const std::string exact = test::patterned_bytes(limit, 2);
  const std::string over = test::patterned_bytes(limit + 1, 3);
  auto owner = serving_owner(
      test::payload_of({{"text/plain", big}, {"UTF8_STRING", big_text}, {"edge/exact", exact}, {"edge/over", over}}),
      "LargeNonce000001");

  EXPECT_TRUE(test::same_bytes(paste("text/plain").out, big));
  EXPECT_TRUE(test::same_bytes(xsel_paste().out, big_text));
  EXPECT_TRUE(test::same_bytes(paste("edge/exact").out, exact));
  EXPECT_TRUE(test::same_bytes(paste("edge/over").out, over));

  test::XRequestor requestor(display());
  ASSERT_TRUE(requestor.connected());
  const auto clipboard = requestor.atom("CLIPBOARD");
  const auto property = requestor.atom("PASTE_HERE");
  const auto w = requestor.make_window();

  requestor.convert(w, clipboard, requestor.atom("edge/exact"), property);
  ASSERT_TRUE(requestor.wait_notify(w).has_value());
  const auto direct = requestor.get_property(w, property, true);
  EXPECT_EQ(direct.type, requestor.atom("edge/exact"));
  EXPECT_EQ(direct.format, 8);
  EXPECT_TRUE(test::same_bytes(direct.bytes, exact));

  requestor.convert(w, clipboard, requestor.atom("edge/over"), property);
  const auto notify = requestor.wait_notify(w);
  ASSERT_TRUE(notify.has_value());
  EXPECT_EQ(notify->property, property);
  const auto announced = requestor.get_property(w, property, false);
  EXPECT_EQ(announced.type, requestor.atom("INCR"));
  EXPECT_EQ(announced.format, 32);
  ASSERT_EQ(announced.bytes.size(), 4u);
  std::uint32_t size = 0;
  std::memcpy(&size, announced.bytes.data(), 4);
  EXPECT_EQ(size, limit + 1);
  EXPECT_TRUE(test::same_bytes(requestor.read_incr(w, property).value_or(""), over));

  EXPECT_EQ(copy_with({*test::find_program("xsel"), "-b", "-i"}, "taken by xsel"), 0);
  EXPECT_EQ(owner->wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(record_path("LargeNonce000001")));
}

TEST_F(XOwnerTest, ASecondOwnerEndsTheFirstAndALostServerEndsTheSecond) {
  auto first = serving_owner(test::payload_of({{"text/plain", "first"}}), "FirstNonce000001");
  auto second = serving_owner(test::payload_of({{"text/plain", "second"}}), "SecondNonce00002");
  EXPECT_EQ(first->wait_exit(), 0);
  // The first removed its own record only.
  EXPECT_FALSE(std::filesystem::exists(record_path("FirstNonce000001")));
  EXPECT_TRUE(std::filesystem::exists(record_path("SecondNonce00002")));
  EXPECT_EQ(paste("text/plain").out, "second");

  server().stop(SIGKILL);
  EXPECT_EQ(second->wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(record_path("SecondNonce00002")));
}

// A name already taken (a record, or a temporary left by a crash) is never
// written over: the start-up fails after the claim and the file stays.
TEST_F(XOwnerTest, ARecordNameAlreadyTakenEndsTheStartUpAndStaysUntouched) {
  const std::string nonce = "TakenNonce000001";
  const std::pair<std::filesystem::path, const char*> taken[] = {
      {record_path(nonce), "a record of someone else"},
      {state_dir() / ("." + record_name(nonce) + ".tmp"), "left by a crash"},
  };
  for (const auto& [path, content] : taken) {
    { std::ofstream(path) << content; }
    test::OwnerProcess owner({.env = owner_env(nonce), .payload = encode_payload(test::payload_of({{"text/plain", "x"}}))});
    EXPECT_EQ(owner.wait_exit(), 1) << content;
    EXPECT_EQ(test::read_file(path), content);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state_dir()), std::filesystem::directory_iterator()), 1) << content;
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace tessarin::selection_owner
