// The runner status as the session checkout reports to it.
#pragma once

#include <memory>

#include "engine/lifetime/runner/session_checkout.hpp"
#include "engine/lifetime/runner_steps.hpp"

namespace tessarin::engine {

// Passes each report on to the shared RunnerStatus without changing it and keeps no state of its
// own. The pointer must not be null, since it is used untested.
class RunnerStatusSteps final : public runner::CheckoutSteps {
public:
  explicit RunnerStatusSteps(std::shared_ptr<RunnerStatus> status) : status_(std::move(status)) {}

  // The position returned is the RunnerStatus's own; the caller hands it back to finish_step to
  // say which step ended.
  std::size_t begin_step(std::string key, std::string text, std::optional<std::string> detail) override {
    return status_->begin_step(std::move(key), std::move(text), std::move(detail));
  }
  void finish_step(std::size_t position, std::string text, std::optional<std::string> output, bool ok) override {
    status_->finish_step(position, std::move(text), std::move(output), ok);
  }
  void record_step(std::string key, std::string text) override { status_->record_step(std::move(key), std::move(text)); }
  void mark_checkout_done() override { status_->mark_checkout_done(); }

private:
  std::shared_ptr<RunnerStatus> status_;
};

}  // namespace tessarin::engine
