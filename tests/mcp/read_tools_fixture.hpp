// The read tools' fixture: the tool-call dispatcher against a fake engine
// whose snapshots each test scripts, with the wall time on a simulated clock.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "mcp/tools/mcp_tools.hpp"
#include "support/fake_engine.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::mcp::test_support {

inline json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// A member of an object value; null (and a failure) when it is missing.
inline const json::Value& at(const json::Value& object, std::string_view key) {
  static const json::Value missing;
  const json::Value* found = object.find(key);
  EXPECT_TRUE(found) << key;
  return found ? *found : missing;
}
inline std::string member(const json::Value& object, std::string_view key) { return json::write(at(object, key)); }

// 2026-01-01T00:00:00Z
inline constexpr std::int64_t now_ms = 1'767'225'600'000;

struct ReadTools : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  rt::SimClock clock{{}, now_ms};
  tessarin::test::FakeEngine engine;
  tessarin::test::TempDir data;

  std::unique_ptr<McpTools> tools(std::optional<std::string> chat_id = std::nullopt,
                                  std::optional<std::string> device_id = std::nullopt) {
    BridgeSettings settings{data.path(), std::move(chat_id), std::move(device_id), engine.port()};
    auto env = env::Environment::from({{"TESSARIN_IPC_TOKEN", engine.token()}});
    return std::make_unique<McpTools>(std::make_shared<EngineLink>(std::move(settings), env, clock), env);
  }
  void snapshot(std::string method, std::string_view items) {
    engine.answer(std::move(method), tessarin::test::FakeEngine::Items{{parse(items)}});
  }
  void reply(std::string method, std::string_view value) {
    engine.answer(std::move(method), tessarin::test::FakeEngine::Reply{parse(value)});
  }
  // The outcome as JSON text, or "error: " and the chain the agent reads.
  std::string call(McpTools& t, std::string name, std::string_view arguments = "{}") {
    auto outcome = rt::block_on(runtime, call_tool(t, std::move(name), parse(arguments)));
    return outcome ? json::write(*outcome) : "error: " + outcome.error().chain_text();
  }
  json::Value value(McpTools& t, std::string name, std::string_view arguments = "{}") {
    auto outcome = rt::block_on(runtime, call_tool(t, std::move(name), parse(arguments)));
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().chain_text());
    return outcome ? *outcome : json::Value();
  }
};

}  // namespace tessarin::mcp::test_support
