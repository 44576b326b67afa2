// The PublishVisual params: the assets map's default, its order and the
// reader's messages for the object and array forms.
#include <gtest/gtest.h>

#include "api/visuals/visual_params.hpp"
#include "base/json/codec.hpp"

namespace tessarin::api::visuals {
namespace {

std::string read_text(const std::string& text) {
  auto p = json::read<PublishVisualParams>(text);
  if (!p) return "error: " + p.error().message();
  std::string out = p->chat_id + "|" + p->title + "|" + p->script + "|";
  for (const auto& [name, data] : p->assets) out += name + "=" + data + ";";
  return out;
}

TEST(VisualParams, PublishVisualParamsReader) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"chatId":"c","title":"T","script":"s"})", "c|T|s|"},
      {R"(["c","T","s"])", "c|T|s|"},
      {R"({"chatId":"c","title":"","script":"","extra":1})", "c|||"},
      {R"({"chatId":"c","title":"T","script":"s","assets":{"b.png":"AAAA","a.png":"BBBB"}})",
       "c|T|s|a.png=BBBB;b.png=AAAA;"},
      {R"(["c","T","s",{"a.png":"AAAA"}])", "c|T|s|a.png=AAAA;"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(read_text(in), out) << in;
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"({"chatId":"c","title":"T","script":"s","assets":null})", "invalid type: null, expected a map"},
      {R"({"chatId":"c","title":"T","script":"s","assets":["a"]})", "invalid type: sequence, expected a map"},
      {R"({"chatId":"c","title":"T","script":"s","assets":{"a.png":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"(["c","T"])", "invalid length 2, expected struct PublishVisualParams with 4 elements"},
      {R"(["c","T","s",{},1])", "invalid length 5, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct PublishVisualParams"},
  };
  for (const auto& [in, message] : refused) EXPECT_EQ(read_text(in), "error: " + message) << in;
  EXPECT_EQ(read_text(R"({"title":"T","script":"s"})"), "error: missing field `chatId`");
  EXPECT_EQ(read_text(R"({"chatId":"c","script":"s"})"), "error: missing field `title`");
  EXPECT_EQ(read_text(R"({"chatId":"c","title":"T"})"), "error: missing field `script`");
}

}  // namespace
}  // namespace tessarin::api::visuals
