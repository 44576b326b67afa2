/*
 * Checks the coordinator's JSON in both directions and the address it is reached at, with no
 * socket or clock. Incoming text goes through parse_incoming, which gives either one of the
 * message types or an error whose wording is tested. Outgoing text is compared byte for byte, and
 * one service is parsed and written back to show that the two directions agree. The URL rows cover
 * the change of scheme, the escaping and the rule that plain http is accepted for loopback hosts
 * alone.
 */
#include <gtest/gtest.h>

#include "engine/previews/coordinator_messages.hpp"
#include "engine/previews/coordinator_url.hpp"

namespace tessarin::engine::previews {
namespace {

// Key order and spacing matter: OutgoingTexts expects the serializer to reproduce this text
// exactly.
const std::string service_json =
    R"({"id":"s1","projectId":"p","projectName":"P","projectCwd":"/p","deviceId":"dev-b","deviceName":"B",)"
    R"("hostname":"b.web.localhost","name":"Vite","port":5173,"pid":7,"cwd":"/p","startedAt":9,"tessarinOwned":false})";

TEST(CoordinatorMessages, IncomingKindsAndTheirErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  // A complete service except for tessarinOwned, so the error can name that one field.
  const std::string no_owned = R"({"id":"s1","projectId":"p","projectName":"P","projectCwd":"/p","deviceId":"d",)"
                               R"("deviceName":"B","hostname":"h","name":"n","port":1,"pid":1,"cwd":"/","startedAt":1})";
  // The first row puts type last, so the parser cannot depend on reading it first. Unknown keys
  // are ignored, a null sdp counts as absent, and port 70000 fails because it exceeds 65535.
  const std::vector<Case> cases = {
      {R"({"services":[)" + service_json + R"(],"type":"catalog","device":"dev-b"})", ""},
      {R"({"type":"catalog","device":"dev-b"})", "missing field `services`"},
      {R"({"type":"catalog","device":"dev-b","services":[)" + no_owned + "]}", "missing field `tessarinOwned`"},
      {R"({"type":"hello","device":"x"})", "unknown variant `hello`"},
      {R"({"device":"x"})", "missing field `type`"},
      {R"({"type":"gone","device":"dev-b","extra":[1,2]})", ""},
      {R"({"type":"signal","from":"dev-b","signal":{"kind":"connect","session":"s"}})", ""},
      {R"({"type":"signal","from":"dev-b","signal":{"kind":"connect","session":"s","sdp":null,"x":1}})", ""},
      {R"({"type":"signal","from":"dev-b","signal":{"session":"s"}})", "missing field `kind`"},
      {R"({"type":"catalog","device":"d","services":[)" +
           std::string(R"({"id":"s1","projectId":"p","projectName":"P","projectCwd":"/p","deviceId":"d",)"
                       R"("deviceName":"B","hostname":"h","name":"n","port":70000,"pid":1,"cwd":"/","startedAt":1,)"
                       R"("tessarinOwned":true})") +
           "]}",
       "70000"},
      {"not json", "syntax error"},
      {"[1]", "expected variant identifier"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_incoming(c.text);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful parse.
      EXPECT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed) << c.text;
      // A substring is enough, since the parser may add more text around the part that matters.
      EXPECT_NE(parsed.error().message().find(c.error), std::string::npos) << parsed.error().message();
    }
  }
  // The message must also list the kinds that are accepted.
  auto unknown = parse_incoming(R"({"type":"hello"})");
  for (auto kind : {"catalog", "gone", "signal"})
    EXPECT_NE(unknown.error().message().find(kind), std::string::npos) << unknown.error().message();

  auto signal = parse_incoming(R"({"type":"signal","from":"dev-b","signal":{"kind":"connect","session":"s","sdp":null}})");
  ASSERT_TRUE(signal);
  const auto& message = std::get<PeerSignalMessage>(*signal);
  EXPECT_EQ(message.from, "dev-b");
  // The null sdp compares equal to an unset one, so code that uses the signal has a single absent
  // case.
  EXPECT_EQ(message.signal, (Signal{"connect", "s", std::nullopt}));

  // Here type follows the services, yet the fields still end up in the catalog message.
  auto catalog = parse_incoming(R"({"services":[)" + service_json + R"(],"type":"catalog","device":"dev-b"})");
  ASSERT_TRUE(catalog);
  const auto& services = std::get<PeerCatalogMessage>(*catalog).services;
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].hostname, "b.web.localhost");
  EXPECT_EQ(services[0].port, 5173);
}

TEST(CoordinatorMessages, OutgoingTexts) {
  // An unset description is left out of the text and not written as null.
  EXPECT_EQ(signal_message({"dev-b", Signal{"connect", "s1", std::nullopt}}),
            R"({"type":"signal","to":"dev-b","signal":{"kind":"connect","session":"s1"}})");
  // The argument holds a real carriage return and line feed; the raw literal expects them as the
  // escapes \r\n, which JSON requires inside a string.
  EXPECT_EQ(signal_message({"dev-b", Signal{"offer", "s1", SessionDescription{"offer", "v=0\r\n"}}}),
            R"({"type":"signal","to":"dev-b","signal":{"kind":"offer","session":"s1","sdp":{"type":"offer","sdp":"v=0\r\n"}}})");
  EXPECT_EQ(catalog_message({}), R"({"type":"catalog","services":[]})");
  auto back = parse_incoming(R"({"type":"catalog","device":"dev-b","services":[)" + service_json + "]}");
  ASSERT_TRUE(back);
  // The outgoing catalog carries no device key, so what was parsed from dev-b comes back without
  // it.
  EXPECT_EQ(catalog_message(std::get<PeerCatalogMessage>(*back).services),
            R"({"type":"catalog","services":[)" + service_json + "]}");
}

TEST(CoordinatorUrl, FromTheEdgeBase) {
  struct Case {
    std::string base;
    std::string org;
    std::string device;
    std::string url;  // or the error
    // Successful rows leave this out; failing rows set it to false and use url for the error text.
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {"https://edge.example:8443/api?x=1", "o1", "d1", "wss://edge.example:8443/preview/o1/ws?device=d1"},
      {"https://edge.example", "o 1/x", "d 1&y", "wss://edge.example/preview/o%201/x/ws?device=d+1%26y"},
      {"http://127.0.0.1:9000/v1", "o1", "d1", "ws://127.0.0.1:9000/preview/o1/ws?device=d1"},
      {"http://localhost:9000", "o1", "d1", "ws://localhost:9000/preview/o1/ws?device=d1"},
      {"http://[::1]:9000", "o1", "d1", "ws://[::1]:9000/preview/o1/ws?device=d1"},
      {"http://edge.example", "o1", "d1", "the preview coordinator needs https unless it runs on this computer", false},
      {"http://10.0.0.5:80", "o1", "d1", "the preview coordinator needs https unless it runs on this computer", false},
      {"mailto:someone@example.com", "o1", "d1", "invalid preview coordinator URL", false},
      {"not a url", "o1", "d1", "", false},
  };
  for (const auto& c : cases) {
    auto url = coordinator_url(c.base, c.org, c.device);
    if (c.ok) {
      ASSERT_TRUE(url) << c.base << ": " << url.error().message();
      EXPECT_EQ(*url, c.url);
    } else {
      ASSERT_FALSE(url) << c.base << " gave " << *url;
      // A failing row without a text only has to fail, whatever the wording.
      if (!c.url.empty()) {
        EXPECT_EQ(url.error().message(), c.url);
      }
    }
  }
}

}  // namespace
}  // namespace tessarin::engine::previews
