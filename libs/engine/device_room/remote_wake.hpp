// Remote wake of a chat's hosting device: the "remote-wake" jobs the chat
// document host records when work is queued for a chat another device
// hosts become nudges that the sync service delivers into that device's
// room ("POST {base}/device/{id}/nudge" with {"chatId"}), repeated with a
// back-off (500 ms doubling to 16 s, 60 s after a refusal for want of
// credits, cut short by wake and reachable notices) until one is accepted
// while this device has nothing of the chat left to send; then the job is
// finished. One run lasts at most 12 s; a job that outlives it is taken up
// again by the dispatcher, which walks the jobs in id order, at most 8 runs
// at once and one per chat.
//
// The dispatcher and the runs hold the doc host weakly; no lock is held
// across a wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/client.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "rpc/device_room/access_token.hpp"

namespace tessarin::engine::dochost {
class DocHost;
}

namespace tessarin::engine::device_room {

inline constexpr std::chrono::seconds wake_run_limit{12};
inline constexpr std::chrono::milliseconds wake_first_backoff{500};
inline constexpr std::chrono::seconds wake_backoff_cap{16};
inline constexpr std::chrono::seconds wake_credits_backoff{60};
inline constexpr std::chrono::seconds wake_request_limit{10};
inline constexpr std::chrono::milliseconds wake_dispatch_period{100};
inline constexpr std::size_t wake_runs_at_once = 8;
inline constexpr std::int64_t wake_job_page = 32;

// What a nudge's status means.
enum class WakeAnswer : std::uint8_t { Accepted, Refused, OutOfCredits, Retry };
WakeAnswer wake_answer(long status);

// "{base without trailing slashes}/device/{device, percent-encoded}/nudge".
std::string nudge_url(std::string_view base_url, std::string_view device_id);

struct RemoteWakeOptions {
  std::weak_ptr<dochost::DocHost> host;
  std::shared_ptr<rpc::device_room::AccessTokenSource> tokens;
  http::Client* http = nullptr;
  std::string base_url;
  // Whether the registry replica is in step with its room: only then does
  // "no other host" finish a job.
  std::function<bool()> registry_synced;
  std::reference_wrapper<const rt::Clock> clock;
};

// One bounded wake run for the chat.
rt::Awaitable<void> wake_remote_host(RemoteWakeOptions options, std::string chat_id);

// Until `stop` is cancelled or the doc host is gone.
rt::Awaitable<void> run_remote_wake_dispatcher(RemoteWakeOptions options, rt::CancellationToken stop);

}  // namespace tessarin::engine::device_room
