// The owner's entry: the launch checks, the start-up steps in order, serving
// and the clean-up, ending in the exit code (0 served and stopped, 1 start-up
// failed, 2 launch contract not met).
//
// Runs on the calling thread until serving ends; one call per process (it
// calls setsid and takes the payload descriptor).
#pragma once

#include "base/env/environment.hpp"
#include "selection-owner/owner.hpp"

namespace tessarin::selection_owner {

inline constexpr int exit_served = 0;
inline constexpr int exit_start_failed = 1;
inline constexpr int exit_contract_not_met = 2;

struct RunSeams {
  ClaimFaults claim_faults;
  SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
};

int run_selection_owner(const env::Environment& env, const RunSeams& seams = {});

}  // namespace tessarin::selection_owner
