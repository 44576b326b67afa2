// The RPC arms of commit credit: GetCommitCredit and SetCommitCredit, both
// answering {enabled, cloud}. An engine without the setting answers both
// with "Commit credit isn't available on this engine." and reads nothing.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/credit/commit_credit.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::credit {

Result<void> register_commit_credit_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<CommitCredit> credit);

}  // namespace tessarin::engine::credit
