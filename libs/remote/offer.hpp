// Pair offers as the user sees them: the tessarin://pair link, the typed
// code of three groups of four symbols, their writers and their parsers,
// and the cleaning of names that come from another device.
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/crypto.hpp"
#include "remote/error.hpp"

namespace tessarin::remote {

inline constexpr std::string_view pair_link_prefix = "tessarin://pair?";
inline constexpr std::size_t max_link_bytes = 2048;
inline constexpr std::size_t max_link_addresses = 8;
inline constexpr std::uint64_t offer_lifetime_seconds = 300;

struct PairOffer {
  std::string device_id;
  std::string host_name;
  Key32 host_key{};
  Key32 secret{};
  std::vector<std::string> addresses;
  std::uint64_t expires_at = 0;

  static RemoteResult<PairOffer> parse(std::string_view text);
  friend bool operator==(const PairOffer&, const PairOffer&) = default;
};

std::string format_link(std::string_view device_id, std::string_view device_name, const Key32& host_key,
                        const Key32& secret, const std::vector<std::string>& addresses, std::uint64_t expires_at);
// "04HM-ASW9-NF6Y": the 60-bit value in Crockford's base32.
std::string format_code(std::uint64_t code_value);
RemoteResult<std::uint64_t> parse_code(std::string_view text);

std::string encode_link_value(std::string_view text);
RemoteResult<std::string> decode_link_value(std::string_view text);
RemoteResult<std::vector<std::string>> parse_addresses(std::string_view value);

// Control characters (C0, DEL, C1) dropped, white space trimmed; nullopt
// unless 1 to `limit` bytes remain.
std::optional<std::string> clean_text(std::string_view text, std::size_t limit);

// A fresh 60-bit code value from the random source.
RemoteResult<std::uint64_t> random_code_value();

}  // namespace tessarin::remote
