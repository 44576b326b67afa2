// GetCommitCredit and SetCommitCredit through the method table.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/task.hpp"
#include "engine/credit/credit_methods.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::credit {
namespace {

// Drives the commit-credit methods through a real method table, with a CommitCredit loaded from a
// temporary data folder. The fixture registers the methods, picks the arm for one of them, runs it
// to completion on a one-worker runtime and flattens the outcome to a string. That string is the
// reply's JSON, or text after "err: " when the method answers with an error, or text after "task
// failed: " when the task gave no result. Calls in a test share one credit object and one folder,
// so a later read shows what an earlier call stored.
struct CreditMethods : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  test::TempDir data;

  std::shared_ptr<const dispatch::MethodTable> table(std::shared_ptr<CommitCredit> credit) {
    dispatch::MethodTableBuilder builder;
    EXPECT_TRUE(register_commit_credit_methods(builder, std::move(credit)));
    return std::move(builder).freeze();
  }
  std::string call(const dispatch::MethodTable& methods, api::Method m, std::string_view params) {
    // The parse result is dereferenced unchecked, so params must be valid JSON; wrong fields or
    // types are fine, since the method itself judges those.
    auto ran = rt::block_on(runtime, methods.arm(m)->run(api::params_envelope(*json::parse(params))));
    if (!ran) return "task failed: " + ran.error().message();
    const dispatch::CallResult& result = *ran;
    if (!result) return "err: " + result.error().text();
    // std::get throws when the result holds another alternative, so this helper suits methods that
    // answer with a single JSON value.
    return json::write(std::get<json::Value>(*result));
  }
};

TEST_F(CreditMethods, ReadAndStore) {
  auto credit = CommitCredit::load(data.path(), false, env::Environment::from({}));
  auto methods = table(credit);
  const struct {
    api::Method method;
    std::string_view params, reply;
  } steps[] = {
      {api::Method::GetCommitCredit, "null", R"({"enabled":false,"cloud":false})"},
      {api::Method::SetCommitCredit, R"({"enabled":true})", R"({"enabled":true,"cloud":false})"},
      {api::Method::GetCommitCredit, "{}", R"({"enabled":true,"cloud":false})"},
      {api::Method::SetCommitCredit, R"({})", "err: bad params: missing field `enabled`"},
      {api::Method::SetCommitCredit, R"({"enabled":"no"})", "err: bad params: "},
      {api::Method::SetCommitCredit, R"({"enabled":false,"enabled":true})", "err: bad params: duplicate field `enabled`"},
      {api::Method::GetCommitCredit, "{}", R"({"enabled":true,"cloud":false})"},
  };
  // The order of the rows matters: the last read comes after three refused writes and must still
  // show the true stored by the second row.
  for (const auto& s : steps) {
    auto got = call(*methods, s.method, s.params);
    // The bare prefix marks the row whose remaining error text is not pinned; the other rows must
    // match in full.
    if (s.reply == "err: bad params: ") EXPECT_TRUE(got.starts_with(s.reply)) << got;
    else EXPECT_EQ(got, s.reply) << s.params;
  }
  EXPECT_EQ(test::read_file(data / "commit-credit.json"), "{\n  \"enabled\": true\n}");
}

TEST_F(CreditMethods, CloudRefusesToSwitchOff) {
  auto methods = table(CommitCredit::load(data.path(), true, env::Environment::from({})));
  EXPECT_EQ(call(*methods, api::Method::GetCommitCredit, "{}"), R"({"enabled":true,"cloud":true})");
  EXPECT_EQ(call(*methods, api::Method::SetCommitCredit, R"({"enabled":false})"),
            "err: Cloud machines always credit Tessarin in their commits.");
}

TEST_F(CreditMethods, EngineWithoutCommitCredit) {
  auto methods = table(nullptr);
  // The parameters are valid for SetCommitCredit, so its error can't come from parsing them.
  for (auto m : {api::Method::GetCommitCredit, api::Method::SetCommitCredit})
    EXPECT_EQ(call(*methods, m, R"({"enabled":true})"), "err: Commit credit isn't available on this engine.");
  EXPECT_FALSE(std::filesystem::exists(data / "commit-credit.json"));
}

}  // namespace
}  // namespace tessarin::engine::credit
