// The adapter interface's shared pieces: error texts and their discovery
// classes, the default launch comparison, the model records' JSON and the
// small helpers.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/json/codec.hpp"
#include "harness/adapter/harness.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/mock/mock_harness.hpp"
#include "harness/mock/mock_script.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness {
namespace {

using K = ModelDiscoveryKind;

// Table test over the error factories: each row builds one error and gives its exact text and its
// discovery kind. The kind comes from a different place for each sort of error. A named factory
// settles it, or takes it as an argument as model_discovery does; io goes by the OS error code;
// message has only its wording to go by.
TEST(HarnessError, TextsAndDiscoveryKinds) {
  struct Case {
    HarnessError error;
    std::string text;
    K kind;
  };
  // The numbers and wording in the io rows are those of Linux. Among the message rows,
  // "status=403" asks for a login while "code 4013" is a plain failure, so a status counts only as
  // a number of its own, not as digits inside a longer one. Capitals do not keep "Not Logged In"
  // from being recognised.
  const std::vector<Case> cases{
      {HarnessError::binary_not_found("codex"), "harness binary not found: codex", K::MissingExecutable},
      {HarnessError::protocol("bad frame"), "harness protocol error: bad frame", K::Failed},
      {HarnessError::adapter_install("npm exited"), "adapter install failed: npm exited", K::Failed},
      {HarnessError::model_discovery("token expired", K::AuthRequired), "model discovery auth_required: token expired",
       K::AuthRequired},
      {HarnessError::io(Error::os(ENOENT)), "io: No such file or directory (os error 2)", K::MissingExecutable},
      {HarnessError::io(Error::os(ETIMEDOUT)), "io: Connection timed out (os error 110)", K::Timeout},
      {HarnessError::io(Error::os(EACCES)), "io: Permission denied (os error 13)", K::Failed},
      {HarnessError::message("HTTP 401: nope"), "HTTP 401: nope", K::AuthRequired},
      {HarnessError::message("status=403"), "status=403", K::AuthRequired},
      {HarnessError::message("code 4013"), "code 4013", K::Failed},
      {HarnessError::message("request timed out"), "request timed out", K::Timeout},
      {HarnessError::message("Not Logged In"), "Not Logged In", K::AuthRequired},
      {HarnessError::message("spawn ENOENT"), "spawn ENOENT", K::MissingExecutable},
      {HarnessError::message("did not complete within 30s"), "did not complete within 30s", K::Timeout},
      {HarnessError::message("missing API key"), "missing API key", K::AuthRequired},
      {HarnessError::message("boom"), "boom", K::Failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.discovery_kind(), c.kind) << c.text;
  }
  EXPECT_EQ(discovery_kind_name(K::MissingExecutable), "missing_executable");
  // A general error wrapped by from keeps its OS code, so ENOENT is classed just as it is through
  // io. Context is put in front of the text.
  EXPECT_EQ(HarnessError::from(Error::os(ENOENT)).discovery_kind(), K::MissingExecutable);
  EXPECT_EQ(HarnessError::from(Error("plain").context("outer")).text(), "outer: plain");
}

// Each variant copies next, whose prompt already differs from running, and then changes one field
// more, so a false result can only come from that field. The prompt belongs to a turn, not to the
// launch, and must not count.
TEST(Harness, DefaultLaunchComparison) {
  MockHarness mock(mock::base_script(), testing::process_env(), rt::system_clock());
  SessionStart running;
  running.model = "m";
  running.reasoning = ReasoningLevel::High;
  running.model_options["serviceTier"] = json::Value("fast");
  running.cwd = "/w";
  running.prompt = "first";
  auto next = running;
  next.prompt = "second";
  EXPECT_TRUE(mock.same_launch_config(running, next));
  auto no_model = next;
  // An unset model differs from "m"; it is not read as "keep the running one".
  no_model.model.reset();
  EXPECT_FALSE(mock.same_launch_config(running, no_model));
  auto other_level = next;
  other_level.reasoning = ReasoningLevel::Low;
  EXPECT_FALSE(mock.same_launch_config(running, other_level));
  auto other_option = next;
  // The key stays the same, so this fails only if option values are compared too.
  other_option.model_options["serviceTier"] = json::Value("default");
  EXPECT_FALSE(mock.same_launch_config(running, other_option));
}

TEST(ModelRecords, JsonForms) {
  // The absent third field is left out of the JSON, while the empty options list is still written
  // as [].
  Model m{"a", "A", std::nullopt, {ReasoningLevel::Low}, {}};
  EXPECT_EQ(json::write(m), R"({"id":"a","label":"A","reasoningLevels":["low"],"options":[]})");
  // Reading is lenient: the unknown key is skipped, and the missing reasoningLevels and options
  // are no error.
  auto read = json::read<Model>(std::string_view(R"({"id":"b","label":"B","extra":1})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, "b");
  // An empty choices list is present and passes; defaultChoice is required, and the error names it
  // by its JSON key.
  auto option = json::read<ModelOption>(std::string_view(R"({"id":"o","label":"O","choices":[]})"));
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().message(), "missing field `defaultChoice`");
}

TEST(Helpers, UuidsTodoItemsAndHome) {
  // The fixed 4 is the version digit of a random UUID and [89ab] its variant digit; only
  // lower-case hex matches.
  std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = new_uuid_string();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 64 means no id came twice.
  EXPECT_EQ(seen.size(), 64u);
  std::string slot = "old";
  // The slot now holds the fresh id, while the returned old value still reads "old".
  auto [before, fresh] = rotate_uuid(slot);
  EXPECT_EQ(before, "old");
  EXPECT_EQ(fresh, slot);

  // The second argument is the item's state: 0 is open, 1 in progress, 2 done. Only 1 writes a
  // status key.
  EXPECT_EQ(json::write(new_todo_item("a", 0)), R"({"text":"a","done":false})");
  EXPECT_EQ(json::write(new_todo_item("b", 1)), R"({"text":"b","done":false,"status":"inProgress"})");
  EXPECT_EQ(json::write(new_todo_item("c", 2)), R"({"text":"c","done":true})");

  {
    // An empty HOME counts as unset, so the fallback is the current folder. The block ends this
    // override before the next one begins.
    testing::ScopedEnv home("HOME", "");
    EXPECT_FALSE(home_dir_from_env(testing::process_env()));
    EXPECT_EQ(home_dir_or_dot(testing::process_env()), std::filesystem::current_path());
  }
  testing::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(home_dir_or_dot(testing::process_env()), "/home/someone");
}

// The two defaults differ in kind: an idle run is refused with a protocol error, while listing
// commands succeeds with an empty list.
TEST(Harness, DefaultsFailTitleAndIdleWithoutEvents) {
  MockHarness mock(mock::base_script(), testing::process_env(), rt::system_clock());
  auto idle = testing::run(mock.run_idle({}, {}));
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().text(), "harness protocol error: idle runtime unsupported");
  auto commands = testing::run(mock.list_commands(std::filesystem::path("/")));
  ASSERT_TRUE(commands);
  EXPECT_TRUE(commands->empty());
}

}  // namespace
}  // namespace tessarin::harness
