/*
 * Names a command's status and payload kind, and decides what becomes of a command. The decision
 * is a chain of checks in which the first match wins: handled, expired, then, for interrupts
 * alone, overtaken by a later interrupt or turn. No state is kept between calls.
 */
#include "doc/records/session_command.hpp"

namespace tessarin::doc {

std::string_view command_status_name(CommandStatus status) {
  switch (status) {
    case CommandStatus::Pending: return "pending";
    case CommandStatus::Applied: return "applied";
    case CommandStatus::Rejected: return "rejected";
    case CommandStatus::Expired: return "expired";
    case CommandStatus::Superseded: return "superseded";
    case CommandStatus::Cancelled: return "cancelled";
  }
  return "pending";
}

std::string_view payload_kind(const SessionCommandPayload& payload) {
  // Indexed by the variant's position, so the words must follow the order of the alternatives in
  // `SessionCommandPayload`.
  static constexpr std::string_view kinds[] = {"run", "steer", "interrupt", "respondInput"};
  return kinds[payload.index()];
}

CommandVerdict classify(const SessionCommandEntry& entry, const ClassifyContext& context) {
  if (context.is_handled && context.is_handled(entry.id)) return CommandVerdict::Handled;
  // Saturating: a far-future issue time must not wrap into the past.
  std::int64_t deadline = entry.expires_at ? *entry.expires_at
                          : entry.issued_at > INT64_MAX - command_lifetime_ms
                              ? INT64_MAX
                              : entry.issued_at + command_lifetime_ms;
  // The deadline itself is already too late: issued at 1000 without an expiry, a command expires
  // at 86401000.
  if (context.now_ms >= deadline) return CommandVerdict::Expired;
  if (!std::holds_alternative<command::Interrupt>(entry.payload)) return CommandVerdict::Act;
  // Only a strictly later pending interrupt displaces this one; with equal issue times neither
  // displaces the other.
  if (context.entries)
    for (const auto& other : *context.entries)
      if (other.id != entry.id && std::holds_alternative<command::Interrupt>(other.payload) &&
          other.status == CommandStatus::Pending && other.issued_at > entry.issued_at)
        return CommandVerdict::Superseded;
  if (!entry.based_on || !entry.based_on->turn_id) return CommandVerdict::Act;
  const std::string& turn = *entry.based_on->turn_id;
  if (context.current_turn_id && *context.current_turn_id == turn) return CommandVerdict::Act;
  if (context.is_known_turn && context.is_known_turn(turn)) return CommandVerdict::Superseded;
  // A turn that is neither current nor known does not hold the interrupt back.
  return CommandVerdict::Act;
}

}  // namespace tessarin::doc
