// A handler's failure through its arm: the caller gets the message, the log
// gets one line with the whole chain, and nothing else on the way logs it.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/runtime/task.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/passed_error.hpp"
#include "support/log_capture.hpp"

namespace tessarin::engine::dispatch {
namespace {

using test::LogCapture;

constexpr std::string_view failed_line = "rpc: call failed";

struct CallFailure : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};

  void SetUp() override { LogCapture::instance().clear(); }

  // The `err` text the caller sees, or "ok".
  std::string run(const Arm& arm, std::string_view params = "{}") {
    auto ran = rt::block_on(runtime, arm.run(api::params_envelope(*json::parse(params))));
    if (!ran) return "task failed: " + ran.error().message();
    if (!*ran) return "err: " + ran->error().text();
    return "ok";
  }
};

// A store failure as the layers below build it: the area first, the
// store's own text and SQLite's below.
Error locked_store() { return Error::store(Error::sqlite(Error("database is locked"))).context("saving the chat"); }

TEST_F(CallFailure, AHandlersFailureAnswersItsMessageAndLogsItsWholeChainOnce) {
  const struct {
    const char* name;
    Arm arm;
  } arms[] = {
      {"at once", make_arm([]() -> Result<json::Value> { return fail(locked_store()); })},
      {"awaited", make_arm([]() -> rt::Awaitable<Result<json::Value>> { co_return fail(locked_store()); })},
  };
  for (const auto& a : arms) {
    SCOPED_TRACE(a.name);
    LogCapture::instance().clear();
    EXPECT_EQ(run(a.arm), "err: saving the chat");
    const auto lines = LogCapture::instance().lines_with(failed_line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("error=saving the chat: store: sqlite: database is locked: sqlite: database is locked: "
                            "database is locked"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("kind=store"), std::string::npos) << lines[0];
  }
}

struct ChatOnly {
  std::string chat_id;
};
TESSARIN_JSON_RECORD(ChatOnly, "ChatOnly", (chat_id, "chatId", required));

TEST_F(CallFailure, AnswersThatAreNoServiceFailureLogNothing) {
  const struct {
    const char* name;
    Arm arm;
    std::string params, answer;
  } arms[] = {
      {"a reply", make_arm([] { return json::Value(json::Object{}); }), "{}", "ok"},
      {"an RPC error the handler chose",
       make_arm([]() -> rpc::RpcResult<json::Value> { return rpc::rpc_fail(rpc::RpcError::message("no such chat")); }),
       "{}", "err: no such chat"},
      {"params that do not read", make_arm<ChatOnly>([](ChatOnly p) { return p; }), "{}",
       "err: bad params: missing field `chatId`"},
  };
  for (const auto& a : arms) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(run(a.arm, a.params), a.answer);
  }
  EXPECT_TRUE(LogCapture::instance().lines_with(failed_line).empty());
}

TEST_F(CallFailure, TheConversionUsedByHandlersThatAnswerRpcErrorsLogsOnceToo) {
  EXPECT_EQ(call_failure(Error::doc("schema: pins are still syncing")),
            rpc::RpcError::message("doc: schema: pins are still syncing"));
  const auto lines = LogCapture::instance().lines_with(failed_line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kind=doc"), std::string::npos) << lines[0];
}

TEST_F(CallFailure, AnErrorsKindPicksTheAnswerAndOnlyAFailureIsLogged) {
  const struct {
    const char* name;
    Arm arm;
    std::string answer;
    bool logged;
  } arms[] = {
      {"a failure", make_arm([]() -> Result<json::Value> { return fail(Error::doc("refused")); }), "err: doc: refused",
       true},
      {"the caller's mistake",
       make_arm([]() -> Result<json::Value> { return fail(Error::bad_params("harness is required")); }),
       "err: bad params: harness is required", false},
      {"the caller's mistake, wrapped",
       make_arm([]() -> rt::Awaitable<Result<json::Value>> {
         co_return fail(Error::bad_params("query too long").context("SearchFiles query must not exceed 256 characters"));
       }),
       "err: bad params: SearchFiles query must not exceed 256 characters", false},
      {"a refusal under its code",
       make_arm([]() -> Result<json::Value> {
         return fail(Error::capability("pull_requests.rate_limited").caused_by(Error("GitHub API rate limit reached")));
       }),
       "err: capability error: pull_requests.rate_limited", true},
  };
  for (const auto& a : arms) {
    SCOPED_TRACE(a.name);
    LogCapture::instance().clear();
    EXPECT_EQ(run(a.arm), a.answer);
    EXPECT_EQ(LogCapture::instance().lines_with(failed_line).size(), a.logged ? 1u : 0u);
  }
  // The kinds survive the answer: the frame writer and the gates read them.
  LogCapture::instance().clear();
  EXPECT_EQ(call_failure(Error::bad_params("chat not found")), rpc::RpcError::bad_params("chat not found"));
  EXPECT_EQ(call_failure(Error::capability("pull_requests.decode")), rpc::RpcError::capability("pull_requests.decode"));
  const auto lines = LogCapture::instance().lines_with(failed_line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kind=capability"), std::string::npos) << lines[0];
}

// Another side's RPC error passed on comes back as it was given, every kind
// with its detail, so the reply on the wire is the other side's; only the
// log gains the failure line.
TEST_F(CallFailure, AnRpcErrorPassedThroughComesBackUnchanged) {
  const rpc::RpcError answers[] = {
      rpc::RpcError::unknown_method("ListNotes"),
      rpc::RpcError::bad_params("missing field `chatId`"),
      rpc::RpcError::capability("pull_requests.rate_limited"),
      rpc::RpcError::message("chat not found"),
      rpc::RpcError::transport("device dev-2 is offline"),
      rpc::RpcError::connection_closed(),
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.text());
    LogCapture::instance().clear();
    EXPECT_EQ(call_failure(passed_through(answer)), answer);
    EXPECT_EQ(LogCapture::instance().lines_with(failed_line).size(), 1u);
  }
  // An operating-system code of the same value is no passed error.
  EXPECT_EQ(call_failure(Error::io(static_cast<int>(rpc::RpcErrorKind::Transport))).kind, rpc::RpcErrorKind::Message);
}

}  // namespace
}  // namespace tessarin::engine::dispatch
