/*
 * Puts a getter and a setter into the engine's method table, each a closure with its own shared
 * pointer that keeps the setting alive as long as the arm. A null pointer doesn't stop the
 * registration; it is tested on each call and answered with an error.
 */
#include "engine/credit/credit_methods.hpp"

#include "api/repos/commit_credit_params.hpp"
#include "engine/dispatch/arms.hpp"

namespace tessarin::engine::credit {

namespace {
constexpr std::string_view unavailable = "Commit credit isn't available on this engine.";
}

Result<void> register_commit_credit_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<CommitCredit> credit) {
  // A failed add returns at once, so the setter isn't added without the getter.
  if (auto r = table.add(api::Method::GetCommitCredit, dispatch::make_arm([credit]() -> Result<api::CommitCreditState> {
        if (!credit) return fail(std::string(unavailable));
        return credit->state();
      }));
      !r)
    return r;
  return table.add(api::Method::SetCommitCredit,
                   dispatch::make_arm<api::CommitCreditParams>(
                       [credit](api::CommitCreditParams p) -> Result<api::CommitCreditState> {
                         if (!credit) return fail(std::string(unavailable));
                         return credit->set_enabled(p.enabled);
                       }));
}

}  // namespace tessarin::engine::credit
