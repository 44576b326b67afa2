// The search arms through the method table, over a real registry target:
// params reading, target resolution, reply forms and error texts, and the
// deadline and a worker's end on a simulated clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/task.hpp"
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

  // Run inside the chat's recent-files lookup, on the worker's thread.
  std::function<void()> while_listing_recent = [] {};

  explicit SearchArms(const rt::Clock& clock = rt::system_clock()) {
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
                  .clock = clock,
                  .recent = std::make_shared<const ChatRecentFiles>(ChatRecentFiles{[this](const std::string& chat) {
                    while_listing_recent();
                    recent_asked.push_back(chat);
                    return recent;
                  }})});
    EXPECT_TRUE(r);
    table = std::move(builder).freeze();
  }

  // The reply as JSON text, or "error: " and the error's display text.
  rt::Awaitable<std::string> answer(api::Method m, std::string params) {
    const auto* arm = table->arm(m);
    if (arm == nullptr) co_return "no arm";
    auto value = json::parse(params);
    EXPECT_TRUE(value);
    auto out = co_await arm->run(api::params_envelope(std::move(*value)));
    if (!out) co_return "error: " + out.error().text();
    co_return json::write(std::get<json::Value>(*out));
  }
  std::string call(api::Method m, std::string_view params) {
    auto out = rt::block_on(runtime, answer(m, std::string(params)));
    EXPECT_TRUE(out);
    return out ? *out : "";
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

struct ArmClock {
  rt::SimClock clock;
};

// The arms' deadline on a simulated clock.
struct TimedSearchArms : ArmClock, SearchArms {
  TimedSearchArms() : SearchArms(ArmClock::clock) {}
  rt::JoinHandle<std::string> start(api::Method m, std::string params) {
    auto handle = rt::spawn(runtime.executor(), answer(m, std::move(params)));
    runtime.run_ready();
    return handle;
  }
  // Drives the runtime until `done` holds, 10 s at most.
  template <class Pred>
  bool drive_until(Pred done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      runtime.run_ready();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
};

// Both workers of the blocking pool held inside two file searches: a
// folder search waits behind them, and at the 6 s deadline each call fails
// with its method's text, the workers going on to their end.
TEST_F(TimedSearchArms, PastTheDeadlineEachCallFailsWithItsText) {
  std::atomic<int> listing{0};
  std::atomic<int> left{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  while_listing_recent = [&, released] {
    ++listing;
    // Counted once nothing of this function is touched any more: the test
    // ends only after both workers have left it.
    struct Leaving {
      std::atomic<int>& left;
      ~Leaving() { ++left; }
    } leaving{left};
    released.wait();
    throw std::runtime_error("late");  // and leaves the list of chats asked alone
  };
  auto first = start(api::Method::SearchFiles, R"({"chatId":"c1","query":""})");
  auto second = start(api::Method::SearchFiles, R"({"chatId":"c1","query":""})");
  ASSERT_TRUE(drive_until([&] { return listing.load() == 2; }));
  auto folders = start(api::Method::SearchHomeFolders, R"({"query":"x"})");
  ArmClock::clock.advance(std::chrono::milliseconds(5999));
  runtime.run_ready();
  EXPECT_FALSE(first.is_finished());
  EXPECT_FALSE(folders.is_finished());
  ArmClock::clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(drive_until([&] { return first.is_finished() && second.is_finished() && folders.is_finished(); }));
  EXPECT_EQ(rt::block_on(runtime, folders.join()).value(), "error: folder search timed out");
  EXPECT_EQ(rt::block_on(runtime, first.join()).value(), "error: file search timed out");
  EXPECT_EQ(rt::block_on(runtime, second.join()).value(), "error: file search timed out");
  release.set_value();
  EXPECT_TRUE(drive_until([&] { return left.load() == 2; }));
}

// A worker that an exception ends gives no answer: the call says the
// worker exited, without waiting for the deadline.
TEST_F(TimedSearchArms, AWorkerEndedWithoutAnAnswerFailsTheCall) {
  while_listing_recent = [] { throw std::runtime_error("the chat could not be read"); };
  EXPECT_EQ(call(api::Method::SearchFiles, R"({"chatId":"c1","query":""})"), "error: file search worker exited");
  // The next call is answered as usual.
  while_listing_recent = [] {};
  EXPECT_TRUE(call(api::Method::SearchFiles, R"({"chatId":"c1","query":""})").starts_with("["));
}

TEST(HomeFolderLimit, TwentyWhenAbsentAndAtMostFifty) {
  const std::pair<std::optional<std::uint16_t>, std::size_t> cases[] = {
      {std::nullopt, 20}, {0, 0}, {7, 7}, {50, 50}, {80, 50}, {65535, 50}};
  for (const auto& [asked, limit] : cases) EXPECT_EQ(home_folder_limit(asked), limit) << asked.value_or(9999);
}

}  // namespace
}  // namespace tessarin::engine::search
