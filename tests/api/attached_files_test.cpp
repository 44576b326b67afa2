// The files a call that puts work into a chat attaches, as the bound check
// reads them from its params: listed attachments, the pending references
// listed in its text, a run's attachments and references, a steer's
// references and the uploads its transfers move; a member of another type
// hides none of the others.
#include <gtest/gtest.h>

#include "api/queue/attached_files.hpp"
#include "base/json/parse.hpp"

namespace tessarin::api {
namespace {

using Files = std::vector<std::string>;

TEST(AttachedFiles, AreReadFromEachMemberThatAttaches) {
  struct Case {
    std::string_view params;
    Files expected;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"chatId":"c","text":"hi","attachments":["/a.png","pending://u1/b.txt"]})",
            {"/a.png", "pending://u1/b.txt"}},
           {R"({"chatId":"c","text":"look\n  - pending://u2/c.png\nsee pending://u3/d.png"})", {"pending://u2/c.png"}},
           {R"({"chatId":"c","command":{"kind":"run","messageId":"m","request":{"prompt":"- pending://u4/e.png",)"
            R"("cwd":"~","sandbox":"read-only","attachments":["/f.png"]}}})",
            {"/f.png", "pending://u4/e.png"}},
           {R"({"chatId":"c","command":{"kind":"steer","prompt":"- pending://u5/g.png"}})", {"pending://u5/g.png"}},
           {R"({"chatId":"c","command":{"kind":"interrupt"},"transfers":[{"uploadId":"u6","fileName":"h.png"}]})",
            {"pending://u6/h.png"}},
           // A command the arm would refuse hides neither the attachments nor the text.
           {R"({"chatId":"c","attachments":["/i.png"],"text":"- pending://u7/j.png","command":7})",
            {"/i.png", "pending://u7/j.png"}},
           {R"({"chatId":"c","attachments":"/k.png"})", {}},
           // The array form is the window's alone: an agent's call is an object.
           {R"(["c","hi",["/l.png"]])", {}},
       }) {
    auto params = json::parse(c.params);
    ASSERT_TRUE(params) << c.params;
    EXPECT_EQ(attached_files(*params), c.expected) << c.params;
  }
}

}  // namespace
}  // namespace tessarin::api
