// The arms' own limits: a timed method answers its time-out text when six
// seconds pass on the injected clock before its work is done (here the
// blocking pool is held busy), a writer kept out by a rewrite answers the
// rewrite's text before that, and a file error reaches the caller as the
// RPC error of its kind.
#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/members.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/files/files_methods.hpp"
#include "files_support.hpp"

namespace tessarin::engine::files {
namespace {

// Runs the file methods through their real method table with time under the test's control. With
// no worker threads, coroutines advance only while the test drives the runtime, and the single
// blocking thread can be occupied by one job. The runtime is declared first and so is destroyed
// last, after everything that uses it.
struct Arms : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
  // Ready coroutines are run as the clock moves, so a call whose timer has fired can be finished
  // by the time advance returns.
  rt::SimClock clock{[this] { runtime.run_ready(); }};
  testing::TempDir dir;
  std::shared_ptr<workspace::WorkspaceHost> host;
  std::shared_ptr<WorkspaceFiles> files;
  std::shared_ptr<const dispatch::MethodTable> table;

  Arms() {
    // The host keeps the real clock; only the file service gets the simulated one, so advancing it
    // drives the limits of the file methods.
    workspace::WorkspaceHostOptions o{.clock = rt::system_clock()};
    o.device_id = std::string(testing::test_device);
    o.device_name = "Test";
    o.platform = "linux";
    o.registry_scope = "local";
    o.local_only = true;
    host = *workspace::load_workspace_host(std::make_shared<workspace::FileSnapshotStore>(dir / "profile"),
                                           std::move(o));
    TargetContext targets;
    targets.registry = host;
    targets.repos = std::make_shared<repos::RepoContext>(
        dir / "data", std::string(testing::test_device),
        repos::WorktreeSettingsStore::open(dir / "data", dir / "home", std::nullopt), env::Environment::from_process(),
        rt::system_clock());
    files = WorkspaceFiles::create({.targets = targets, .executor = runtime.executor(), .clock = clock});
    dispatch::MethodTableBuilder builder;
    // An ASSERT macro contains a return statement and cannot be used in a constructor, hence
    // EXPECT.
    EXPECT_TRUE(register_files_methods(builder, files));
    table = std::move(builder).freeze();
  }
  // The service is shut down while the runtime, the clock and the host still exist.
  ~Arms() override { files->shutdown(); }

  // Only starts the call: nothing runs until the test drives the runtime, and the handle is joined
  // later. The parameters must be valid JSON, since the parse result is used unchecked.
  auto call(api::Method m, std::string_view params) {
    return rt::spawn(runtime.executor(), table->arm(m)->run(api::params_envelope(*json::parse(params))));
  }
};

TEST_F(Arms, ATimedReadAnswersItsTimeOutText) {
  // The job on the blocking pool waits for this promise, which keeps the only blocking thread
  // occupied until the test lets it go.
  std::promise<void> release;
  auto held = release.get_future().share();
  auto busy = [held] { held.wait(); };
  auto hog = rt::spawn(runtime.executor(), [busy]() -> rt::Awaitable<void> {
    auto work = busy;
    (void)co_await rt::run_blocking(std::move(work));
  });
  // The hog has to reach the pool before the read is started, or the read could get the thread and
  // finish in time.
  runtime.run_ready();
  std::filesystem::create_directories(dir / "ws");
  registry::Space space;
  space.id = "s1";
  // The space must belong to the host's own device for its path to be served from here.
  space.device_id = std::string(testing::test_device);
  space.path = (dir / "ws").string();
  host->write([&](registry::RegistryDoc& doc) { registry::write_space_row(doc, space); });
  // Resolving the space needs the (busy) blocking pool.
  auto read = call(api::Method::ReadWorkspaceFile, R"({"spaceId":"s1","path":"a.txt"})");
  // Starts the read and with it its six-second limit, at simulated time zero. At 5999 ms it must
  // still be waiting, and at 6001 ms it must have answered, although the pool is still blocked.
  runtime.run_ready();
  clock.advance(std::chrono::milliseconds(5999));
  EXPECT_FALSE(read.is_finished());
  clock.advance(std::chrono::milliseconds(2));
  ASSERT_TRUE(read.is_finished());
  // Without this the join of the hog below would never return.
  release.set_value();
  auto answer = rt::block_on(runtime, read.join());
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().text(), "workspace file read timed out");
  (void)rt::block_on(runtime, hog.join());
}

// Each call fails at a different stage: no target is given, the target does not exist, or a value
// is not accepted.
TEST_F(Arms, FileErrorsReachTheCallerByKind) {
  auto invalid = rt::block_on(runtime, table->arm(api::Method::ReadWorkspaceFile)->run(api::params_envelope(*json::parse(R"({"path":"a"})"))));
  ASSERT_TRUE(invalid && !*invalid);
  EXPECT_EQ(invalid->error().text(), "bad params: workspace target needs exactly one of chatId or spaceId");
  auto missing = rt::block_on(runtime, table->arm(api::Method::ListWorkspaceDirectory)->run(api::params_envelope(*json::parse(R"({"chatId":"x"})"))));
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error().text(), "chat not found");
  // Chat "x" does not exist here either, yet the answer is about the parameters: the encoding is
  // checked before the chat is looked up.
  auto unknown_encoding = rt::block_on(
      runtime, table->arm(api::Method::WriteWorkspaceFile)
                   ->run(api::params_envelope(*json::parse(R"({"chatId":"x","path":"a","text":"","encoding":"latin1","lineEnding":"lf","expectedCheckoutId":"c","expectedContentHash":"h"})"))));
  ASSERT_TRUE(unknown_encoding && !*unknown_encoding);
  EXPECT_TRUE(unknown_encoding->error().text().starts_with("bad params: ")) << unknown_encoding->error().text();
}

// The reply's text: its JSON, or "err: " and the error's text.
std::string reply_text(const Result<dispatch::CallResult>& answer) {
  // Three layers are unpacked: whether the call ended with an answer at all, whether that answer
  // is an error, and whether the success holds a JSON value.
  if (!answer) return "no answer: " + answer.error().message();
  if (!*answer) return "err: " + answer->error().text();
  if (const auto* v = std::get_if<json::Value>(&**answer)) return json::write(*v);
  return "not a value";
}

// A save, a move and a delete of a checkout a rewrite holds (a branch
// switch or a discard) wait for it four seconds on the injected clock, then
// answer the rewrite's text: the save well within its own six seconds.
TEST_F(Arms, AWriterKeptOutByARewriteAnswersTheRewriteTextWithinItsLimit) {
  testing::write_file(dir / "ws/a.txt", "a\n");
  testing::write_file(dir / "ws/b.txt", "b\n");
  registry::Space space;
  space.id = "s1";
  space.device_id = std::string(testing::test_device);
  space.path = (dir / "ws").string();
  host->write([&](registry::RegistryDoc& doc) { registry::write_space_row(doc, space); });
  // The writers must state the checkout, revision and content hash they expect. Real values are
  // fetched first, so that the hold is the only reason left to refuse them.
  auto listed = rt::block_on(runtime, call(api::Method::ListWorkspaceDirectory, R"({"spaceId":"s1"})").join());
  const auto listing = json::parse(reply_text(listed));
  ASSERT_TRUE(listing && listing->find("entries")) << reply_text(listed);
  const auto checkout = json::string_member_or_empty(*listing, "checkoutId");
  std::map<std::string, std::string> revision;
  for (const auto& entry : listing->find("entries")->as_array())
    revision[json::string_member_or_empty(entry, "path")] = json::string_member_or_empty(entry, "mutationRevision");
  auto read = rt::block_on(runtime, call(api::Method::ReadWorkspaceFile, R"({"spaceId":"s1","path":"a.txt"})").join());
  const auto hash = json::string_member_or_empty(*json::parse(reply_text(read)), "contentHash");
  ASSERT_FALSE(hash.empty()) << reply_text(read);

  auto held = rt::block_on(runtime, rt::spawn(runtime.executor(), files->hold_checkout(dir / "ws")).join());
  ASSERT_TRUE(held);
  // This tail begins with the quote that closes the path before it. The delete's text ends in
  // false, not in a string, so it drops that first character with substr(1).
  const auto ids = R"(","expectedCheckoutId":")" + checkout + R"(","expectedKind":"file","expectedSourceRevision":")";
  struct Writer {
    api::Method method;
    std::string params;
    std::string refusal;
  };
  const std::string rewritten = "The checkout is being rewritten (a branch switch or a discard); ";
  const Writer writers[] = {
      {api::Method::WriteWorkspaceFile,
       R"({"spaceId":"s1","path":"a.txt","text":"saved\n","encoding":"utf8","lineEnding":"lf","expectedCheckoutId":")" +
           checkout + R"(","expectedContentHash":")" + hash + R"("})",
       "err: " + rewritten + "save again once it has ended"},
      {api::Method::MoveWorkspaceEntry,
       R"({"spaceId":"s1","operationId":"mv","sourcePath":"a.txt","destinationPath":"c.txt)" + ids +
           revision["a.txt"] + R"("})",
       R"({"status":"rejected","operationId":"mv","reason":"busy","message":")" + rewritten +
           R"(move again once it has ended"})"},
      {api::Method::DeleteWorkspaceEntry,
       R"({"spaceId":"s1","operationId":"rm","path":"b.txt","recursive":false)" + ids.substr(1) +
           revision["b.txt"] + R"("})",
       R"({"status":"rejected","operationId":"rm","reason":"busy","message":")" + rewritten +
           R"(delete again once it has ended"})"},
  };
  // Timers that are already pending are counted first, so that only those added by the three calls
  // are waited for.
  const auto timers_before = clock.pending_timers();
  std::vector<rt::JoinHandle<dispatch::CallResult>> calls;
  for (const auto& w : writers) calls.push_back(call(w.method, w.params));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The blocking pool works on a real thread, which the simulated clock cannot move. The loop
  // therefore polls in real time and gives up after sixty seconds, so a hang becomes a failure.
  auto settle_while = [&](auto pending) {
    while (pending() && std::chrono::steady_clock::now() < until) {
      runtime.run_ready();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  // Each resolves its space on the blocking pool, then waits for the hold,
  // timed; so is the save's own limit.
  const auto timed = timers_before + calls.size() + 1;
  // The clock may move only when all the timers are set: three waits for the hold and the save's
  // own limit make four. A wait that began after the advance would end later than the checks below
  // expect.
  settle_while([&] { return clock.pending_timers() < timed; });
  ASSERT_EQ(clock.pending_timers(), timed);
  clock.advance(std::chrono::milliseconds(3999));
  for (auto& c : calls) EXPECT_FALSE(c.is_finished());
  // Now at 4001 ms, past the four-second wait but short of the save's six seconds, so the save
  // must give the rewrite's text and not its time-out text.
  clock.advance(std::chrono::milliseconds(2));
  auto all_finished = [&] {
    return std::all_of(calls.begin(), calls.end(), [](auto& c) { return c.is_finished(); });
  };
  settle_while([&] { return !all_finished(); });
  // Past the method's limit, whatever is still waiting answers.
  if (!all_finished()) clock.advance(std::chrono::seconds(30));
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(reply_text(rt::block_on(runtime, calls[i].join())), writers[i].refusal);
  // A refused writer must leave the disk as it was: a.txt keeps its old text and b.txt is still
  // there.
  EXPECT_EQ(::tessarin::test::read_file(dir / "ws/a.txt"), "a\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "ws/b.txt"));
  // The hold lasts until all answers are in, so no writer can have got through because it ended
  // early.
  held->unlock();
}

}  // namespace
}  // namespace tessarin::engine::files
