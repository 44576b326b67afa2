// One call of a paired-computer method, through the arm its domain adds.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/remote_peers/remote_hosts_methods.hpp"

namespace tessarin::engine::remote_peers::testing {

inline rt::Awaitable<dispatch::CallResult> call_method(std::shared_ptr<RemotePeers> peers, std::string method,
                                                       json::Value params) {
  dispatch::MethodTableBuilder table;
  EXPECT_TRUE(register_remote_hosts_methods(table, std::move(peers)));
  const auto methods = std::move(table).freeze();
  co_return co_await methods->arm(api::find_method(method)->method)->run(api::params_envelope(std::move(params)));
}

}  // namespace tessarin::engine::remote_peers::testing
