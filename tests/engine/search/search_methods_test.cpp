// The search arms through the method table, over a real registry target:
// params reading, target resolution, reply forms and error texts.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/files/files_support.hpp"
#include "engine/search/search_methods.hpp"

namespace tessarin::engine::search {
namespace {

using files::testing::FilesTest;
using test::write_file;

struct SearchArms : FilesTest {
  std::shared_ptr<const dispatch::MethodTable> table;
  std::string root;
  // What the chat touched lately, and the chats asked for it.
  std::vector<std::string> recent;
  std::vector<std::string> recent_asked;

  SearchArms() {
    write_file(dir / "chat/src/main.rs", "fn main() {\n    println!(\"needle\");\n}\n");
    write_file(dir / "chat/README.md", "needle in the readme\n");
    root = std::filesystem::canonical(dir / "chat").string();
    add_chat("c1", root);
    SearchHostOptions o{.clock = rt::system_clock(), .scan_clock = rt::system_clock()};
    o.reaper = false;
    dispatch::MethodTableBuilder builder;
    auto r = register_search_methods(
        builder, {.host = WorkspaceSearchHost::create(std::move(o)),
                  .targets = std::make_shared<const files::TargetContext>(context),
                  .clock = rt::system_clock(),
                  .recent = std::make_shared<const ChatRecentFiles>(ChatRecentFiles{[this](const std::string& chat) {
                    recent_asked.push_back(chat);
                    return recent;
                  }})});
    EXPECT_TRUE(r);
    table = std::move(builder).freeze();
  }

  // The reply as JSON text, or "error: " and the error's display text.
  std::string call(api::Method m, std::string_view params) {
    const auto* arm = table->arm(m);
    if (arm == nullptr) return "no arm";
    auto value = json::parse(params);
    EXPECT_TRUE(value);
    auto out = rt::block_on(runtime, arm->run(api::params_envelope(std::move(*value))));
    EXPECT_TRUE(out);
    if (!*out) return "error: " + out->error().text();
    return json::write(std::get<json::Value>(**out));
  }
};

TEST_F(SearchArms, NameSearchAnswersItsForm) {
  EXPECT_EQ(call(api::Method::SearchWorkspaceFiles, R"({"chatId":"c1","query":"main.rs"})"),
            R"([{"path":"src/main.rs","name":"main.rs","kind":"file","score":40187}])");
  EXPECT_EQ(call(api::Method::SearchWorkspaceFiles, R"({"chatId":"c1","query":"readme","includeIgnored":true})"),
            R"([{"path":"README.md","name":"README.md","kind":"file","score":2}])");
  EXPECT_EQ(call(api::Method::SearchWorkspaceFiles, R"({"chatId":"c1","query":"x","limit":0})"), "[]");
}

TEST_F(SearchArms, ContentSearchAnswersItsForm) {
  EXPECT_EQ(call(api::Method::SearchWorkspaceContent, R"({"chatId":"c1","query":"needle","perFileLimit":1})"),
            R"({"matches":[{"path":"README.md","line":1,"column":1,"preview":"needle in the readme","ranges":[[0,6]]},)"
            R"({"path":"src/main.rs","line":2,"column":15,"preview":"println!(\"needle\");","ranges":[[10,16]]}],)"
            R"("truncated":false,"indexing":false})");
}

TEST_F(SearchArms, WarmUpAndErrors) {
  auto warm = call(api::Method::WarmWorkspaceSearch, R"({"chatId":"c1"})");
  EXPECT_TRUE(warm == R"({"state":"ready"})" || warm == R"({"state":"building"})") << warm;
  struct Case {
    api::Method method;
    std::string params;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {api::Method::SearchWorkspaceContent, R"({"chatId":"c1"})", "error: bad params: missing field `query`"},
      {api::Method::SearchWorkspaceContent, R"({"chatId":"c1","query":"  "})",
       "error: bad params: query must not be empty"},
      {api::Method::SearchWorkspaceFiles, R"({"chatId":"c1","query":"","includeIgnored":true})",
       "error: bad params: query must not be empty"},
      {api::Method::SearchWorkspaceFiles, R"({"query":"x"})",
       "error: bad params: workspace target needs exactly one of chatId or spaceId"},
      {api::Method::SearchFiles, R"({"query":")" + std::string(257, 'a') + R"(","chatId":"c1"})",
       "error: bad params: SearchFiles query must not exceed 256 characters"},
      {api::Method::SearchHomeFolders, R"({"query":")" + std::string(257, 'a') + R"("})",
       "error: bad params: SearchHomeFolders query must not exceed 256 characters"},
      {api::Method::SearchHomeFolders, "[]",
       "error: bad params: invalid length 0, expected struct SearchHomeFoldersRequest with 2 elements"},
      {api::Method::SearchFiles, R"({"chatId":"c1","query":"main"})", R"([{"path":"src/main.rs","isDir":false}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, c.params), c.expected) << c.params;
}

TEST_F(SearchArms, AnEmptyFileSearchOfAChatOffersWhatItTouchedFirst) {
  write_file(dir / "chat/src/lib.rs", "");
  write_file(dir / "outside.txt", "");
  recent = {"src/lib.rs", root + "/README.md", (dir / "outside.txt").string(), "gone.txt"};
  const auto offered = call(api::Method::SearchFiles, R"({"chatId":"c1","query":""})");
  EXPECT_TRUE(offered.starts_with(R"([{"path":"src/lib.rs","isDir":false},{"path":"README.md","isDir":false})")) << offered;
  EXPECT_EQ(offered.find("outside"), std::string::npos) << offered;
  EXPECT_EQ(offered.find("gone"), std::string::npos) << offered;
  EXPECT_EQ(recent_asked, std::vector<std::string>{"c1"});
  // A query of its own looks nothing up.
  (void)call(api::Method::SearchFiles, R"({"chatId":"c1","query":"main"})");
  EXPECT_EQ(recent_asked.size(), 1u);
}

TEST(HomeFolderLimit, TwentyWhenAbsentAndAtMostFifty) {
  const std::pair<std::optional<std::uint16_t>, std::size_t> cases[] = {
      {std::nullopt, 20}, {0, 0}, {7, 7}, {50, 50}, {80, 50}, {65535, 50}};
  for (const auto& [asked, limit] : cases) EXPECT_EQ(home_folder_limit(asked), limit) << asked.value_or(9999);
}

}  // namespace
}  // namespace tessarin::engine::search
