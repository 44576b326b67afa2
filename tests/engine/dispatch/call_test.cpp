/*
 * Checks how a method name and a params value become a call envelope, and which of the params'
 * members survive in its route. make_call attaches the route, while read_route yields one straight
 * from the params, so the case table runs both and expects the same text. Routes are compared as
 * written JSON, which keeps an absent member apart from one that holds null.
 */
#include "engine/dispatch/call.hpp"

#include "base/json/codec.hpp"
#include "support.hpp"

namespace tessarin::engine::dispatch {
namespace {

using testing::parse;

TEST(CallEnvelope, CarriesTheCatalogueRowAndTheParamsAsTheyCame) {
  const std::string text = R"({"chatId":"c1","text":"hello","agentOrigin":{"deviceId":"d","chatId":"c0"},"n":[1,2.5]})";
  auto call = make_call("QueueMessage", parse(text));
  EXPECT_EQ(call.method, &api::method_info(api::Method::QueueMessage));
  EXPECT_EQ(call.name, "QueueMessage");
  // Comparing text rather than values also pins the member order and the forms of the numbers, 1
  // and 2.5.
  EXPECT_EQ(json::write(call.params), text);

  // The lookup is exact: another case, an extra letter and an empty name all miss. A miss is a
  // null method and not a failure, and the name is kept so that a later refusal can quote it.
  for (std::string name : {"queuemessage", "QueueMessageX", "", "NoSuchThing"}) {
    auto unknown = make_call(name, json::Value());
    EXPECT_EQ(unknown.method, nullptr) << name;
    EXPECT_EQ(unknown.name, name);
    EXPECT_TRUE(unknown.params.is_null());
  }
}

TEST(CallEnvelope, TheRouteHoldsWhatRoutingReadsAndNothingOfAnotherType) {
  struct Case {
    std::string params;
    std::string route;  // the route as the codec writes it
  };
  for (const auto& c : std::vector<Case>{
           {"null", "{}"},
           {"[1,2]", "{}"},
           {R"("targetDeviceId")", "{}"},
           {"{}", "{}"},
           {R"({"text":"long message","content":{"targetDeviceId":"nested"}})", "{}"},
           {R"({"targetDeviceId":"dev-B","chatId":"c1"})", R"({"targetDeviceId":"dev-B","chatId":"c1"})"},
           // A target given counts whatever it holds; only a text names a device.
           {R"({"targetDeviceId":null})", R"({"targetDeviceId":null})"},
           {R"({"targetDeviceId":{"id":"dev-B"}})", R"({"targetDeviceId":{"id":"dev-B"}})"},
           {R"({"chatId":7,"op":["createChat"],"deviceId":false,"cloud":"true"})", "{}"},
           {R"({"chatId":null,"cloud":null})", "{}"},
           {R"({"op":"createChat","deviceId":"dev-B","cloud":true})",
            R"({"op":"createChat","deviceId":"dev-B","cloud":true})"},
           {R"({"cloud":false})", R"({"cloud":false})"},
           // Only the operation and the command kinds that routing looks at.
           {R"({"op":"renameChat","deviceId":"dev-B"})", R"({"deviceId":"dev-B"})"},
           {R"({"op":"CreateChat"})", "{}"},
           {R"({"op":{"createChat":null}})", "{}"},
           {R"({"command":{"kind":"run"}})", R"({"command":{"kind":"run"}})"},
           {R"({"command":{"kind":"interrupt"}})", R"({"command":{}})"},
           // Nested members keep only what routing reads, of its type.
           {R"({"agentOrigin":{"deviceId":"dev-A","chatId":"c0"}})", R"({"agentOrigin":{"deviceId":"dev-A"}})"},
           {R"({"agentOrigin":{"deviceId":7}})", R"({"agentOrigin":{}})"},
           {R"({"agentOrigin":{}})", R"({"agentOrigin":{}})"},
           {R"({"agentOrigin":"dev-A"})", "{}"},
           {R"({"agentOrigin":null})", "{}"},
           {R"({"command":{"kind":"steer","text":"go"}})", R"({"command":{"kind":"steer"}})"},
           {R"({"command":{"kind":{"steer":null}}})", R"({"command":{}})"},
           {R"({"command":"steer"})", "{}"},
       }) {
    SCOPED_TRACE(c.params);
    const auto params = parse(c.params);
    EXPECT_EQ(json::write(read_route(params)), c.route);
    // Params that are null, an array or a bare string give an empty route here too, not a failure.
    EXPECT_EQ(json::write(make_call("Mutate", params).route), c.route);
  }
}

// A null or numeric target stays in the route, yet target_device_id answers a null pointer for it,
// just as for a missing one. Callers must test the pointer before reading the text.
TEST(CallEnvelope, OnlyATextTargetNamesADevice) {
  EXPECT_EQ(*read_route(parse(R"({"targetDeviceId":"dev-B"})")).target_device_id(), "dev-B");
  for (std::string params : {"{}", R"({"targetDeviceId":null})", R"({"targetDeviceId":7})"})
    EXPECT_EQ(read_route(parse(params)).target_device_id(), nullptr) << params;
}

}  // namespace
}  // namespace tessarin::engine::dispatch
