// A call's envelope: the row and the route read as it is made, and a Mutate
// call's route and operation read only for Mutate, as its own reader reads
// them, and kept through moves and copies.
#include <gtest/gtest.h>

#include <string>

#include "api/methods/call_envelope.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"

namespace tessarin::api {
namespace {

json::Value parsed(std::string_view text) { return json::parse(text).value(); }

TEST(CallEnvelopeReads, AMutatesRouteAndOperationAreReadAsTheirReadersReadThem) {
  struct Case {
    std::string method;
    std::string params;
    bool reads_op;  // whether the params read as an operation
  };
  for (const auto& c : std::vector<Case>{
           {"Mutate", R"({"op":"createChat","chatId":"c1","deviceId":"d","cwd":"/p"})", true},
           {"Mutate", R"({"op":"renameChat","chatId":"c1","title":"t","agentOrigin":{"chatId":"c0"}})", true},
           {"Mutate", R"({"op":"createChat"})", false},
           // A key the frame's text repeated does not read, as in the arm.
           {"Mutate", R"({"op":"renameChat","chatId":"c1","title":"t","title":"u"})", false},
           {"Mutate", R"({"op":"dropTables","chatId":"c1"})", false},
           {"Mutate", R"({"op":7})", false},
           {"Mutate", "[1]", false},
           {"Mutate", "null", false},
           // Another method has no Mutate members, whatever its params hold.
           {"ListRepos", R"({"op":"createChat","chatId":"c1"})", false},
           {"NoSuchMethod", R"({"op":"createChat","chatId":"c1"})", false},
       }) {
    SCOPED_TRACE(c.method + " " + c.params);
    const auto params = parsed(c.params);
    const auto call = make_envelope(c.method, params);
    EXPECT_EQ(call.method, find_method(c.method));
    EXPECT_EQ(json::write(call.route), json::write(read_route(params)));
    const bool mutate = c.method == "Mutate";
    EXPECT_EQ(call.is_mutate(), mutate);
    EXPECT_EQ(json::write(call.mutate_route()), mutate ? json::write(read_mutate_route(params)) : "{}");
    auto read = read_mutate_params(params);
    ASSERT_EQ(call.mutate_op() != nullptr, c.reads_op);
    if (c.reads_op) {
      EXPECT_EQ(json::write(json::to_value(*call.mutate_op())), json::write(json::to_value(*read)));
      // Asked again, the same reading.
      EXPECT_EQ(call.mutate_op(), call.mutate_op());
    }
  }
}

TEST(CallEnvelopeReads, MovesAndCopiesKeepWhatWasRead) {
  auto call = make_envelope("Mutate", parsed(R"({"op":"renameChat","chatId":"c1","title":"t"})"));
  const auto* op = call.mutate_op();
  ASSERT_NE(op, nullptr);
  auto moved = std::move(call);
  EXPECT_EQ(moved.mutate_op(), op);  // the same reading, not a second one
  const auto copy = moved;
  ASSERT_NE(copy.mutate_op(), nullptr);
  EXPECT_EQ(json::write(json::to_value(*copy.mutate_op())), json::write(json::to_value(*op)));
  EXPECT_EQ(copy.mutate_route().chat_id, "c1");
  EXPECT_EQ(copy.name, "Mutate");
  EXPECT_EQ(json::write(copy.params), json::write(moved.params));
}

TEST(CallEnvelopeReads, TheArmTakesTheOperationTheGatesRead) {
  // Read by a gate: the arm gets that reading, not another of the params.
  auto judged = make_envelope("Mutate", parsed(R"({"op":"renameChat","chatId":"c1","title":"t"})"));
  ASSERT_NE(judged.mutate_op(), nullptr);
  judged.params = parsed(R"({"op":"deleteChat","chatId":"c2"})");
  auto taken = judged.take_mutate_op();
  ASSERT_TRUE(taken);
  EXPECT_EQ(mutate_op(*taken), "renameChat");

  // Read by no gate, or not read as an operation: the arm's own reading,
  // with the reader's text when it fails.
  struct Case {
    std::string params;
    bool asked_first;
    std::string taken;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"op":"deleteChat","chatId":"c2"})", false, "deleteChat"},
           {R"({"op":"deleteChat","chatId":"c2","chatId":"c3"})", false, "error: duplicate field `chatId`"},
           {R"({"op":"deleteChat","chatId":"c2","chatId":"c3"})", true, "error: duplicate field `chatId`"},
           {R"({"op":"nope"})", true, "error: " + read_mutate_params(parsed(R"({"op":"nope"})")).error().message()},
       }) {
    SCOPED_TRACE(c.params);
    auto call = make_envelope("Mutate", parsed(c.params));
    if (c.asked_first) EXPECT_EQ(call.mutate_op(), nullptr);
    auto op = call.take_mutate_op();
    EXPECT_EQ(op ? std::string(mutate_op(*op)) : "error: " + op.error().message(), c.taken);
  }
}

}  // namespace
}  // namespace tessarin::api
