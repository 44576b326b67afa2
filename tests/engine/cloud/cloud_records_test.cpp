// The Cloud methods' params (null read as an empty object, the provider
// names, device lists, checkout fields) and the bytes of their replies
// (member order, omitted members, null for numbers that are not finite).
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "api/cloud/cloud_params.hpp"
#include "api/cloud/cloud_replies.hpp"
#include "api/reads/read_forms.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"

namespace tessarin::api {
namespace {

template <class P>
std::string read_text(std::string_view params) {
  auto v = json::parse(params);
  if (!v) return "unparsable";
  auto read = read_cloud_params<P>(std::move(*v));
  if (!read) return "err: " + read.error().message();
  return json::write(*read);
}

TEST(CloudParams, ReadsByTheRecordRulesWithNullAsEmpty) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view params;
    std::string want;
  };
  const Case cases[] = {
      {read_text<FlowParams>, "null", "err: missing field `flowId`"},
      {read_text<UsageParams>, "null", "{}"},
      {read_text<UsageParams>, R"(["a","b"])", R"({"from":"a","to":"b"})"},
      {read_text<DevicesParams>, "null", R"({"authorizedDevices":[]})"},
      {read_text<DevicesParams>, R"({"authorizedDevices":null})", "err: invalid type: null, expected a sequence"},
      {read_text<DevicesParams>, R"({"authorizedDevices":["a",7]})", "err: invalid type: integer `7`, expected a string"},
      {read_text<DevicesParams>, R"({"authorizedDevices":["b","a","b"]})", R"({"authorizedDevices":["b","a","b"]})"},
      {read_text<PutKeyParams>, R"({"provider":"anthropic-key"})", "err: missing field `key`"},
      {read_text<PutKeyParams>, R"({"key":"k"})", "err: missing field `provider`"},
      {read_text<PutKeyParams>, R"({"provider":"gemini","key":"k"})",
       "err: unknown variant `gemini`, expected one of `codex`, `claude`, `github`, `anthropic-key`, `openai-key`"},
      {read_text<PutKeyParams>, R"(["openai-key","k"])", R"({"provider":"openai-key","key":"k","authorizedDevices":[]})"},
      {read_text<ProviderParams>, R"({"provider":{"claude":null}})", R"({"provider":"claude","authorizedDevices":[]})"},
      {read_text<ProviderParams>, R"({"provider":{}})", "err: invalid value: map, expected map with a single key"},
      {read_text<CheckoutParams>, R"({"kind":"credits","packs":-1})", "err: invalid value: integer `-1`, expected u32"},
      {read_text<CheckoutParams>, R"({"kind":"credits","packs":2.0})",
       "err: invalid type: floating point `2.0`, expected u32"},
      {read_text<CheckoutParams>, R"({"kind":"subscription"})", R"({"kind":"subscription"})"},
      {read_text<CheckoutParams>, R"(["subscription","pro"])", R"({"kind":"subscription","plan":"pro"})"},
      {read_text<CheckoutParams>, R"(["credits",null,3])", R"({"kind":"credits","packs":3})"},
      {read_text<DeviceParams>, "[]", "err: invalid length 0, expected struct DeviceParams with 1 element"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.params), c.want) << c.params;
}

TEST(CloudReplies, WriteMembersInOrderOmittingAbsentOnesAndNullForNonFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json::write(CloudStatus{.state = CloudMachineState::Sleeping, .awake_sessions = 0, .max_awake_sessions = 2}),
            R"({"state":"sleeping","awakeSessions":0,"maxAwakeSessions":2,"available":false})");
  EXPECT_EQ(json::write(CloudStatus{.state = CloudMachineState::Error,
                                    .device_id = "cloud-1",
                                    .error = "boom",
                                    .failed_action = "wake",
                                    .last_active_at = -5,
                                    .awake_sessions = 1,
                                    .max_awake_sessions = 3,
                                    .available = true,
                                    .credits = nan}),
            R"({"state":"error","deviceId":"cloud-1","error":"boom","failedAction":"wake","lastActiveAt":-5,)"
            R"("awakeSessions":1,"maxAwakeSessions":3,"available":true,"credits":null})");
  EXPECT_EQ(json::write(CloudSessions{.sessions = {CloudSession{.chat_id = "c", .device_id = "cloud-2", .space_id = "s",
                                                                .state = CloudMachineState::Ready, .created_at = 9}},
                                      .available = true}),
            R"({"sessions":[{"chatId":"c","deviceId":"cloud-2","spaceId":"s","state":"ready","createdAt":9}],"available":true})");
  EXPECT_EQ(json::write(CloudUsage{.from = "a", .to = "b", .days = {{"a", 1.5}}, .credits = INFINITY, .balance = 2}),
            R"({"from":"a","to":"b","days":[{"day":"a","credits":1.5}],"credits":null,"balance":2.0,"available":false})");
  // No subscription: no "plan"; credits, plans and pack are still written.
  EXPECT_EQ(json::write(BillingStatus{.available = true,
                                      .credits = {.monthly = 1, .monthly_total = 2, .extra = 0, .total = 1},
                                      .pack = {.price_cents = 500, .credits = nan}}),
            R"({"available":true,"credits":{"monthly":1.0,"monthlyTotal":2.0,"extra":0.0,"total":1.0},"plans":[],)"
            R"("pack":{"priceCents":500,"credits":null},"hasCustomer":false})");
  EXPECT_EQ(json::write(BillingStatus{.plan = BillingSubscription{.id = "pro", .name = "Pro", .price_cents = 2000,
                                                                  .monthly_credits = 100, .status = "active",
                                                                  .period_end = 7, .cancel_at_period_end = true},
                                      .credits = {.monthly_ends_at = 8}}),
            R"({"available":false,"plan":{"id":"pro","name":"Pro","priceCents":2000,"monthlyCredits":100.0,)"
            R"("status":"active","periodEnd":7,"cancelAtPeriodEnd":true},"credits":{"monthly":0.0,"monthlyTotal":0.0,)"
            R"("monthlyEndsAt":8,"extra":0.0,"total":0.0},"plans":[],"pack":{"priceCents":0,"credits":0.0},"hasCustomer":false})");
  EXPECT_EQ(json::write(VaultStatus{.connections = {VaultConnection{.provider = VaultProvider::OpenaiKey,
                                                                    .status = VaultConnectionStatus::NeedsReconnect,
                                                                    .authorized_devices = {"d"},
                                                                    .updated_at = 3}},
                                    .devices = {VaultDevice{.device_id = "d", .kind = "desktop", .enrolled_at = 1}},
                                    .available = true}),
            R"({"connections":[{"provider":"openai-key","status":"needsReconnect","authorizedDevices":["d"],)"
            R"("updatedAt":3,"accounts":0,"hasActive":false}],"devices":[{"deviceId":"d","kind":"desktop","enrolledAt":1}],)"
            R"("available":true})");
  EXPECT_EQ(json::write(VaultDevice{.device_id = "d", .kind = "k", .enrolled_at = 1, .revoked_at = 2, .parent_id = "p"}),
            R"({"deviceId":"d","kind":"k","enrolledAt":1,"revokedAt":2,"parentId":"p"})");
  EXPECT_EQ(json::write(GithubConnectProgress{}), R"({"state":"pending"})");
  EXPECT_EQ(json::write(GithubDeviceFlow{.flow_id = "f", .user_code = "U", .verification_uri = "v", .interval_secs = 5,
                                         .expires_at = 6}),
            R"({"flowId":"f","userCode":"U","verificationUri":"v","intervalSecs":5,"expiresAt":6})");
  EXPECT_EQ(json::write(BillingLink{"https://x"}), R"({"url":"https://x"})");
}

}  // namespace
}  // namespace tessarin::api
