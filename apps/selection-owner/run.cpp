#include "selection-owner/run.hpp"

#include <unistd.h>

#include "base/error.hpp"
#include "selection-owner/home.hpp"
#include "selection-owner/launch.hpp"
#include "selection-owner/proc_stat.hpp"
#include "selection-owner/record.hpp"

namespace tessarin::selection_owner {

int run_selection_owner(const env::Environment& env, const RunSeams& seams) {
  const LaunchEnvironment launch = read_launch_environment(env);
  if (!launch_contract_met(launch)) return exit_contract_not_met;

  const uid_t uid = ::getuid();
  const auto folder = clipboard_state_dir(env, uid);
  // Without the folder no failure record can be written.
  if (!folder) return exit_start_failed;
  if (!is_valid_nonce(*launch.nonce)) return exit_contract_not_met;
  const StateDir dir{*folder, uid};

  const auto give_up = [&](std::string_view text) {
    write_failure_record(dir, launch.display, launch.nonce, text);
    return exit_start_failed;
  };

  if (::setsid() < 0) return give_up("the owner could not start its own session: " + Error::last_os().message());
  if (auto ready = ensure_private_state_dir(dir); !ready)
    return give_up("the owner record storage is not usable: " + ready.error().message());

  auto payload = take_payload(launch.payload_fd);
  if (!payload) return give_up(payload.error());

  auto claimed = claim_clipboard(*launch.display, *payload, seams.claim_faults);
  // The served targets share the bytes; the parsed payload is not needed.
  payload->targets.clear();
  if (!claimed) return give_up(claimed.error());
  OwnerState& state = *claimed;

  const pid_t pid = ::getpid();
  const auto ticks = read_start_ticks(pid);
  if (!ticks) return give_up("the owner could not read its own start time");
  if (auto written = write_owner_record(dir, *launch.display, *launch.nonce, static_cast<std::uint32_t>(pid), *ticks,
                                        state.window());
      !written)
    return give_up("the owner record could not be written: " + written.error().message());

  serve(state, seams.clock);

  state.transfers.clear();
  remove_own_record(dir, *launch.display, *launch.nonce);
  return exit_served;
}

}  // namespace tessarin::selection_owner
