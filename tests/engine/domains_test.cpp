// The engine's list of domains opens in the order its guide states, and
// stops in the reverse: what saves state (the chat documents, the registry
// snapshot) stops after the sessions and the diffs, which may keep the
// shutdown waiting.
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/domains.hpp"
#include "engine/graph/service_order.hpp"

namespace tessarin::engine {
namespace {

TEST(EngineDomains, OpenInTheListedOrderAndStopInItsReverse) {
  auto domains = engine_domains();
  auto order = graph::open_order(domains, startup_handles());
  ASSERT_TRUE(order) << order.error().message();
  std::vector<std::string_view> opens;
  std::vector<std::string_view> stops;
  for (auto i : *order) opens.push_back(domains[i].name);
  for (auto it = order->rbegin(); it != order->rend(); ++it)
    if (domains[*it].stop) stops.push_back(domains[*it].name);
  EXPECT_EQ(opens, (std::vector<std::string_view>{"folders", "uploads", "http client", "repositories", "terminals", "harness preferences", "harnesses", "agent updates", "run journals",
                                                  "commit credit", "document store", "early transcripts", "workspace", "chat documents",
                                                  "attachment bounds", "spaces", "workspace files", "workspace search", "sign-in", "credentials", "sessions",
                                                  "terminal activity", "chat commands", "checkout diffs", "self-update", "chat rooms", "registry room", "desktop banners", "device room", "local import",
                                                  "agent accounts", "previews", "design pages", "visuals", "simulators", "automations", "source control",
                                                  "cloud account", "cloud", "cloud runner", "computer use", "voice", "paired computers", "remote access"}));
  EXPECT_EQ(stops, (std::vector<std::string_view>{"remote access", "paired computers", "voice", "computer use", "cloud runner", "cloud", "source control", "automations", "simulators", "previews", "agent accounts", "device room", "desktop banners", "registry room", "chat rooms", "self-update", "checkout diffs", "terminal activity", "sessions",
                                                  "credentials", "sign-in", "workspace files", "spaces", "chat documents", "workspace", "early transcripts", "agent updates",
                                                  "terminals", "repositories", "http client"}));
}

// The needs alone put every provider first: the list, reversed, still
// opens each service after what it is built on.
TEST(EngineDomains, TheNeedsAloneOrderEveryProviderFirst) {
  auto domains = engine_domains();
  std::vector<graph::ServiceDecl> reversed(std::make_move_iterator(domains.rbegin()),
                                           std::make_move_iterator(domains.rend()));
  auto order = graph::open_order(reversed, startup_handles());
  ASSERT_TRUE(order) << order.error().message();
  std::vector<std::string_view> opens;
  for (auto i : *order) opens.push_back(reversed[i].name);
  auto before = [&](std::string_view a, std::string_view b) {
    return std::find(opens.begin(), opens.end(), a) < std::find(opens.begin(), opens.end(), b);
  };
  EXPECT_TRUE(before("document store", "workspace"));
  EXPECT_TRUE(before("workspace", "chat documents"));
  EXPECT_TRUE(before("uploads", "chat documents"));
  EXPECT_TRUE(before("chat documents", "attachment bounds"));
  EXPECT_TRUE(before("chat documents", "sessions"));
  // The session runtime's credential source.
  EXPECT_TRUE(before("credentials", "sessions"));
  EXPECT_TRUE(before("sessions", "chat commands"));
  EXPECT_TRUE(before("sessions", "checkout diffs"));
  EXPECT_TRUE(before("sessions", "self-update"));
  EXPECT_TRUE(before("workspace files", "workspace search"));
  EXPECT_TRUE(before("harness preferences", "harnesses"));
  EXPECT_TRUE(before("harnesses", "agent updates"));
  EXPECT_TRUE(before("http client", "repositories"));
  EXPECT_TRUE(before("repositories", "spaces"));
  EXPECT_TRUE(before("repositories", "chat commands"));
  // The sessions' reset-time link, bound by the agent accounts; the
  // sign-ins that the previews' relayed callbacks reach.
  EXPECT_TRUE(before("sessions", "agent accounts"));
  EXPECT_TRUE(before("agent accounts", "previews"));
}

}  // namespace
}  // namespace tessarin::engine
