// The engine program with a project for the automation runs' RPC tests:
// the mock agent in the run chats (turns of about half a second unless a
// test asks for longer), a git repository as space "s1", saves with full
// access confirmed and the wait for a run's status.
//
// Header-only; used from the test's thread.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/git_repo.hpp"

namespace tessarin::engine::automations::fixtures {

using namespace std::chrono_literals;

inline json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value();
}

struct RunEngine : apps::testing::RunningEngine {
  test::GitRepo repo{"project"};

  RunEngine() {
    repo.commit("README.md", "hello\n", "first");
    // A turn long enough to be cancelled while it runs.
    env["TESSARIN_MOCK_DELAY_MS"] = "100";
    env["TESSARIN_MOCK_REPEAT"] = "5";
  }
  // A turn of about twelve seconds.
  void slow_agent() {
    env["TESSARIN_MOCK_DELAY_MS"] = "300";
    env["TESSARIN_MOCK_REPEAT"] = "40";
  }
  void start_with_project() {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(call("Mutate", R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device + R"(","path":")" +
                                 repo.root().string() + R"("})"),
              R"({"ok":true})");
  }
  // Saves the automation (a JSON object without id); its id.
  std::string save(const std::string& automation) {
    const std::string saved = call("SaveAutomation", R"({"confirmFullAccess":true,"automation":)" + automation + "}");
    const std::string id = json::string_member_or_empty(parsed(saved), "id");
    EXPECT_TRUE(id.starts_with("aut_")) << saved;
    return id;
  }
  json::Value run(const std::string& run_id) {
    const json::Value listed = parsed(call("ListAutomationRuns", "{}"));
    if (const json::Value* runs = listed.find("runs"))
      for (const json::Value& r : runs->as_array())
        if (json::string_member_or_empty(r, "id") == run_id) return r;
    return {};
  }
  // Polls the run until `done` holds for it, 60 s at most.
  template <class Pred>
  json::Value run_until(const std::string& run_id, Pred done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    json::Value r;
    while (std::chrono::steady_clock::now() < until) {
      r = run(run_id);
      if (!r.is_null() && done(r)) return r;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "run " << run_id << " stayed " << json::write(r);
    return r;
  }
};

inline auto has_status(std::string status) {
  return [status](const json::Value& r) { return json::string_member_or_empty(r, "status") == status; };
}

}  // namespace tessarin::engine::automations::fixtures
