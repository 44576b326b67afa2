// Relay delivery: beside document sync, a command queued for a chat that
// another device hosts is pushed straight to that device over its device
// room, its attachment bytes first (they never travel with the document).
// The command itself is left to sync when the chat's room is connected
// with nothing pending. The task changes nothing locally: the command
// stays in the document whatever happens, and what the host did with it
// comes back by sync.
//
// One task per command, tracked by the doc host and ended by its shutdown.
// Each phase retries with a doubling back-off (attachments 2 s, the command
// 5 s, both up to 30 s) that a wake or reachable notice cuts short, and
// gives up at the first failure 900 s after the phase began.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/chats/command_params.hpp"
#include "base/runtime/runtime.hpp"
#include "doc/records/session_command.hpp"

namespace tessarin::engine::dochost {

class DocHost;

inline constexpr std::size_t relay_chunk_chars = 60'000;
inline constexpr std::chrono::seconds relay_phase_limit{900};
inline constexpr std::chrono::seconds relay_settle_window{10};
inline constexpr std::chrono::seconds attachment_first_backoff{2};
inline constexpr std::chrono::seconds command_first_backoff{5};
inline constexpr std::chrono::seconds relay_backoff_cap{30};
inline constexpr std::chrono::seconds chunk_call_limit{30};
inline constexpr std::chrono::seconds commit_call_limit{60};
inline constexpr std::chrono::seconds relay_call_limit{20};

// Whether an engine of this version knows `RelayCommand` (0.2.12 and later;
// "1.0.0-beta" passes, "0.2" and "v0.3.0" do not).
bool passes_relay_version_gate(std::optional<std::string_view> version);

// The "outcome" of a `RelayCommand` reply: one of "expired", "executed",
// "duplicate", "superseded", else "accepted".
std::string relay_outcome_of(const json::Value& reply);

// The attachments a command names as pending uploads, in order.
std::vector<api::AttachmentTransfer> command_transfers(const doc::SessionCommandEntry& command);

// The relay of one command; returns when it is delivered, left to sync or
// given up.
rt::Awaitable<void> relay_queued_command(std::shared_ptr<DocHost> host, std::string chat_id,
                                         doc::SessionCommandEntry entry,
                                         std::vector<api::AttachmentTransfer> attachments);

// Starts the relay task on the host's tasks, ended by its shutdown; does
// nothing for a host without an executor.
void spawn_relay(const std::shared_ptr<DocHost>& host, std::string chat_id, doc::SessionCommandEntry entry,
                 std::vector<api::AttachmentTransfer> attachments);

}  // namespace tessarin::engine::dochost
