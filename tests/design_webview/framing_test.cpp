// The command pipe of the real program: records split over reads, several
// in one write, text that is not a command, and the length limit.
#include "design_webview/design_fixture.hpp"

namespace tessarin::test {
namespace {

std::string eval_record(std::uint32_t token, const std::string& script) {
  return WebviewChild::record(R"({"id":1,"cmd":"eval","token":)" + std::to_string(token) +
                              R"(,"script":)" + json_string(script) + "}");
}

std::vector<std::uint64_t> tokens_of(const std::vector<WebviewPacket>& packets) {
  std::vector<std::uint64_t> tokens;
  for (const auto& p : packets)
    if (p.type == 'J') tokens.push_back(boost::json::parse(p.payload).as_object().at("token").to_number<std::uint64_t>());
  return tokens;
}

TEST_F(DesignWebviewTest, RecordsSplitOrJoinedAreAllDispatchedInOrderAndBadOnesSkipped) {
  create(1);
  // One record byte by byte.
  for (char c : eval_record(1, "'one'")) ASSERT_TRUE(child().send_raw(std::string(1, c)));
  // Several in one write, with records that are not commands between them.
  ASSERT_TRUE(child().send_raw(eval_record(2, "'two'") + WebviewChild::record("{not json") +
                               WebviewChild::record(R"([{"id":1,"cmd":"eval","token":9,"script":"1"}])") +
                               WebviewChild::record(R"("a string root")") + eval_record(3, "'three'") +
                               WebviewChild::record(R"({"id":77,"cmd":"eval","token":8,"script":"1"})") +
                               eval_record(4, "'four'")));
  std::vector<WebviewPacket> answers;
  while (answers.size() < 4) {
    auto p = child().wait_for('J', 1, patience);
    ASSERT_TRUE(p) << "answers so far: " << answers.size();
    answers.push_back(*p);
  }
  EXPECT_EQ(tokens_of(answers), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(boost::json::parse(answers[0].payload).as_object().at("value"), "one");
  // Nothing answers for the array root, nor for the page that does not exist.
  for (const auto& p : child().drain(std::chrono::milliseconds(500))) {
    EXPECT_NE(p.type, 'J') << p.payload;
    EXPECT_NE(p.id, 77u);
  }
}

TEST_F(DesignWebviewTest, ARecordOfTheLimitIsReadAndOneByteMoreEndsTheProcessSilently) {
  create(1);
  std::string json = R"({"id":1,"cmd":"eval","token":5,"script":"'at the limit'"})";
  json.resize(0x0C000000, ' ');
  ASSERT_TRUE(child().send(json));
  auto answer = child().wait_for('J', 1, std::chrono::seconds(60));
  ASSERT_TRUE(answer);
  EXPECT_EQ(boost::json::parse(answer->payload).as_object().at("value"), "at the limit");
  child().drain(std::chrono::milliseconds(200));

  // Only the length goes out; the process ends on it and says nothing.
  std::string length(4, '\0');
  const std::uint32_t over = 0x0C000001;
  for (int i = 0; i < 4; ++i) length[static_cast<std::size_t>(i)] = static_cast<char>(over >> (8 * i));
  ASSERT_TRUE(child().send_raw(length));
  EXPECT_EQ(child().wait_exit(), 0);
  for (const auto& p : child().drain(std::chrono::seconds(1))) EXPECT_EQ(p.type, 'F') << "no packet but frames";
}

TEST_F(DesignWebviewTest, EndOfInputEndsTheProcessWithStatusZero) {
  create(1);
  child().close_input();
  EXPECT_EQ(child().wait_exit(), 0);
}

TEST(DesignWebviewStart, WithoutADisplayItSaysSoAndExitsWithOne) {
  WebviewChild child(webview_program("design-webview"), {}, {}, /*with_display=*/false);
  ASSERT_TRUE(child.started());
  auto error = child.wait_for('E', 0, std::chrono::seconds(30));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload, "Couldn\u2019t connect WebKitGTK to the display.");
  EXPECT_EQ(child.wait_exit(), 1);
}

}  // namespace
}  // namespace tessarin::test
