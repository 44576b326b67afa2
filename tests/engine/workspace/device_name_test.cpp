// This device's display name: the configured name, else the HOSTNAME of the
// environment handed in.
#include <gtest/gtest.h>

#include <map>

#include "engine/workspace/device_name.hpp"

namespace tessarin::engine::workspace {
namespace {

TEST(DeviceDisplayName, ConfiguredNameThenTheGivenHostName) {
  struct Case {
    const char* name;
    std::optional<std::string> configured;
    std::map<std::string, std::string> vars;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"configured, trimmed", std::string(" Desk "), {{"HOSTNAME", "box"}}, "Desk"},
      {"blank configured falls to HOSTNAME", std::string("  "), {{"HOSTNAME", " box "}}, "box"},
      {"HOSTNAME of the given environment", std::nullopt, {{"HOSTNAME", "given-host"}}, "given-host"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(device_display_name(c.configured, "0123456789", env::Environment::from(c.vars)), c.expected) << c.name;
}

}  // namespace
}  // namespace tessarin::engine::workspace
