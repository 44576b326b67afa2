// serialize_response: declared answers become values in declaration order,
// a built value passes unchanged, and a value without a JSON form fails the
// whole answer with "serialize response: ". Domain errors keep their text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "api/replies/harness_replies.hpp"
#include "api/replies/serialize.hpp"
#include "api_test_util.hpp"

namespace tessarin::api {
namespace {

using testing::reply_text;

struct Gauge {
  double level = 0;
  std::optional<double> peak;
};
TESSARIN_JSON_RECORD(Gauge, "Gauge", (level, "level", required), (peak, "peak", default_absent));

TEST(SerializeResponse, AnswersOfEveryShape) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(reply_text(Gauge{0.5, 2.0}), R"({"level":0.5,"peak":2.0})");
  // Non-finite numbers are null, wherever they sit.
  EXPECT_EQ(reply_text(Gauge{nan, -inf}), R"({"level":null,"peak":null})");
  EXPECT_EQ(reply_text(std::vector<Gauge>{{inf, std::nullopt}, {1, nan}}), R"([{"level":null},{"level":1.0,"peak":null}])");
  EXPECT_EQ(reply_text(std::vector<Gauge>{}), "[]");
  EXPECT_EQ(reply_text(std::optional<Gauge>{}), "null");
  EXPECT_EQ(reply_text(AgentLoginMode::PasteCode), R"("paste-code")");
  // A value the handler built is passed through as it is.
  json::Value built = json::Object{{json::Member{"z", 1}, json::Member{"a", json::Array{}}}};
  auto passed = serialize_response(built);
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, built);
  EXPECT_EQ(json::write(*passed), R"({"z":1,"a":[]})");
}

TEST(SerializeResponse, AValueWithoutAJsonFormFailsTheWholeAnswer) {
  AgentLoginPoll poll{.status = static_cast<AgentLoginStatus>(9), .message = "m"};
  auto value = serialize_response(poll);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind, proto::RpcErrorKind::Message);
  EXPECT_EQ(value.error().text(), "serialize response: enumeration value 9 has no name");
  // Deep in a list too: nothing of the list is sent.
  std::vector<AgentLoginPoll> polls{{.status = AgentLoginStatus::Done}, poll};
  EXPECT_EQ(reply_text(polls), "error: serialize response: enumeration value 9 has no name");
}

struct CloudFailure {
  std::string detail;
  std::string text() const { return "Couldn't reach the cloud: " + detail; }
};

TEST(RpcErrorFromDisplay, KeepsTheDisplayTextAsAPlainMessage) {
  const proto::RpcError from_text = rpc_error_from_display(CloudFailure{"timed out"});
  EXPECT_EQ(from_text, proto::RpcError::message("Couldn't reach the cloud: timed out"));
  EXPECT_EQ(from_text.text(), "Couldn't reach the cloud: timed out");
  // A text that looks like another kind stays a plain message.
  const proto::RpcError looks_unknown = rpc_error_from_display(Error("unknown method: X"));
  EXPECT_EQ(looks_unknown.kind, proto::RpcErrorKind::Message);
  EXPECT_EQ(looks_unknown.text(), "unknown method: X");
  // An Error shows its message, not its causes.
  EXPECT_EQ(rpc_error_from_display(Error("inner").context("automation not found")).text(), "automation not found");
}

}  // namespace
}  // namespace tessarin::api
