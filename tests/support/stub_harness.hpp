// A test agent with nothing behind it: the `Harness` operations that a test
// does not care about answer at once (available, no models, no turns).
// Subclasses override what the test looks at. Header-only; as thread-safe
// as the overrides that a subclass adds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness/adapter/harness.hpp"

namespace tessarin::test {

class StubHarness : public harness::Harness {
public:
  explicit StubHarness(doc::HarnessKind kind) : kind_(kind) {}

  doc::HarnessKind kind() const override { return kind_; }
  std::string display_name() const override { return "Stub"; }
  bool is_available() const override { return true; }
  std::optional<std::filesystem::path> resolve_executable() const override { return std::nullopt; }
  bool same_session_config(const harness::SessionStart&, const harness::SessionStart&) const override { return true; }
  rt::Awaitable<harness::HarnessResult<std::vector<harness::Model>>> discover_models() override {
    co_return std::vector<harness::Model>{};
  }
  harness::HarnessResult<std::optional<harness::ModelContext>> model_context() const override { return std::nullopt; }
  rt::Awaitable<harness::HarnessResult<harness::ModelCatalog>> refresh_model_catalog(bool) override {
    co_return harness::ModelCatalog{{}, "live"};
  }
  rt::Awaitable<harness::HarnessResult<harness::EventStreamPtr>> run(harness::SessionStart, harness::EventSink) override {
    co_return harness::harness_fail(harness::HarnessError::protocol("the stub agent runs no turns"));
  }

private:
  doc::HarnessKind kind_;
};

}  // namespace tessarin::test
