// The stand-in for an agent kind that has no adapter in this build (or whose
// adapter could not be built): every run fails with the registry's reason,
// so a turn of such a chat ends errored in the chat with that text, as a
// turn whose agent program is missing does, instead of never starting.
//
// Immutable; safe from any thread.
#pragma once

#include "harness/adapter/harness.hpp"

namespace tessarin::engine::sessions {

class UnavailableAgent final : public harness::Harness {
public:
  UnavailableAgent(doc::HarnessKind kind, harness::HarnessError why) : kind_(kind), why_(std::move(why)) {}

  doc::HarnessKind kind() const override { return kind_; }
  std::string display_name() const override;
  bool supports_steering() const override { return false; }
  bool parkable_after_turn() const override { return false; }
  bool is_available() const override { return false; }
  std::optional<std::filesystem::path> resolve_executable() const override { return std::nullopt; }
  bool same_session_config(const harness::SessionStart&, const harness::SessionStart&) const override { return false; }
  rt::Awaitable<harness::HarnessResult<std::vector<harness::Model>>> discover_models() override;
  harness::HarnessResult<std::optional<harness::ModelContext>> model_context() const override { return std::nullopt; }
  rt::Awaitable<harness::HarnessResult<harness::ModelCatalog>> refresh_model_catalog(bool force) override;
  rt::Awaitable<harness::HarnessResult<harness::EventStreamPtr>> run(harness::SessionStart start,
                                                                     harness::EventSink sink) override;

private:
  doc::HarnessKind kind_;
  harness::HarnessError why_;
};

}  // namespace tessarin::engine::sessions
