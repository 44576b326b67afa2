/*
 * Gathers the launch variables, tests them, and turns the passed descriptor number into a parsed
 * payload. The contract test ignores payload_fd, so a missing one shows up only as an error from
 * take_payload. That function changes the process's descriptor table, while the others only
 * compute from their input.
 */
#include "selection-owner/launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessarin::selection_owner {
namespace {

// Spelled out because std::isalnum depends on the locale and is undefined for negative char
// values.
bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A signed 32-bit decimal: an optional "+" or "-", then digits only.
std::optional<std::int32_t> parse_descriptor_number(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // The limit is 2^31, one above INT32_MAX, so that "-2147483648" gets through; "2147483648"
    // also passes here and is refused by the range test below. Testing after each digit keeps the
    // 64-bit value from overflowing on long input.
    if (value > std::int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

LaunchEnvironment read_launch_environment(const env::Environment& env) {
  return {
      .owner = env.text("QUINDESK_SELECTION_OWNER"),
      .build = env.text("QUINDESK_SELECTION_BUILD"),
      .payload_fd = env.text("QUINDESK_SELECTION_PAYLOAD_FD"),
      .display = env.text("QUINDESK_SELECTION_DISPLAY"),
      .nonce = env.text("QUINDESK_SELECTION_NONCE"),
  };
}

bool launch_contract_met(const LaunchEnvironment& launch) {
  // An absent optional compares unequal to a value, so unset variables fail here. Display and
  // nonce need only be present, even if empty.
  return launch.owner == "1" && launch.build == build_tag && launch.display && launch.nonce;
}

bool is_valid_nonce(std::string_view nonce) {
  if (nonce.size() < 8 || nonce.size() > 64) return false;
  for (char c : nonce)
    if (!is_ascii_alnum(c)) return false;
  return true;
}

std::expected<ClipboardPayload, std::string> take_payload(const std::optional<std::string>& fd_text) {
  if (!fd_text) return std::unexpected(std::string("no payload descriptor was passed"));
  const auto number = parse_descriptor_number(*fd_text);
  if (!number) return std::unexpected("the payload descriptor " + *fd_text + " is not a number");
  const std::string shown = std::to_string(*number);
  // Numbers 0 to 2 are the standard streams; negative ones such as "-1" parse but stop here too.
  if (*number < 3) return std::unexpected("the payload descriptor " + shown + " is not an inherited one");
  const std::string path = "/proc/self/fd/" + shown;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("the payload descriptor " + shown + " is not open");

  fs::UniqueFd inherited(*number);
  fs::UniqueFd reopened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Saved first, since the close in reset() may overwrite errno before the message is built.
  const int open_errno = errno;
  inherited.reset();
  if (!reopened) return std::unexpected("the payload could not be reopened: " + Error::os(open_errno).message());

  auto bytes = read_payload(reopened.get());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto payload = parse_payload(*bytes);
  if (!payload) return std::unexpected("The clipboard payload is damaged: " + payload.error());
  return payload;
}

}  // namespace tessarin::selection_owner
