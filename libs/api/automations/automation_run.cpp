#include "api/automations/automation_run.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <fmt/format.h>

#include "base/json/codec.hpp"

namespace tessarin::api::automations {

std::string_view run_status_word(RunStatus status) {
  static constexpr std::string_view words[] = {"queued",   "skipped", "running",   "awaitingInput",
                                               "settled",  "failed",  "cancelled", "timedOut"};
  return words[static_cast<std::size_t>(status)];
}

bool is_open_status(RunStatus status) {
  return status == RunStatus::Queued || status == RunStatus::Running || status == RunStatus::AwaitingInput;
}

std::string run_to_json(const AutomationRun& run) { return json::write(run); }

Result<AutomationRun> run_from_json(std::string_view text) { return json::read<AutomationRun>(text); }

std::string payload_to_json(const RunPayload& payload) { return json::write(payload); }

Result<RunPayload> payload_from_json(std::string_view text) {
  auto payload = json::read<RunPayload>(text);
  if (payload && payload->seen && payload->seen->size() != 2)
    return fail(fmt::format("invalid length {}, expected a tuple of size 2", payload->seen->size()));
  return payload;
}

std::string new_run_id() {
  static thread_local boost::uuids::random_generator generate;
  const boost::uuids::uuid id = generate();
  std::string out = "run_";
  for (unsigned char byte : id) out += fmt::format("{:02x}", byte);
  return out;
}

}  // namespace tessarin::api::automations
