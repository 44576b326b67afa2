// One sync address for engines of one account: the fake sync service and
// the fake relay behind the split proxy, so device rooms go to the relay
// and everything else to the sync service.
//
// Header-only; declare it before the engines it serves, so they stop first.
#pragma once

#include "apps/engine_process.hpp"
#include "base/runtime/runtime.hpp"
#include "fake_relay.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/split_proxy.hpp"

namespace tessarin::engine::registry_room {

struct SyncAndRelay {
  test::FakeSync fake;
  rt::Runtime relay_runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  rpc::testing::FakeRelay relay{relay_runtime};
  test::SplitProxy proxy{test::port_of(fake.base()), test::port_of(relay.base_url())};

  // Points `e` at the address as an engine of the account's org.
  void serve(apps::testing::RunningEngine& e) const {
    e.env["TESSARIN_EDGE_URL"] = proxy.base();
    e.env["TESSARIN_EDGE_TOKEN"] = "dev-secret-token";
    e.env["TESSARIN_ORG_ID"] = "org-1";
  }
};

}  // namespace tessarin::engine::registry_room
