// Small helpers of the Codex adapter's tests: JSON from text, events as
// their JSON text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "doc/records/agent_event.hpp"

namespace tessarin::harness::testing {

inline json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

inline std::string event_text(const doc::AgentEvent& event) { return json::write(event); }

inline std::vector<std::string> event_texts(const std::vector<doc::AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(event_text(e));
  return out;
}

}  // namespace tessarin::harness::testing
