// Readers of the kernel's process and socket tables under /proc: the fields
// of a process's stat line, the boot clock, a process's start time, and the
// listening sockets of /proc/net/tcp and tcp6 reachable over loopback.
//
// Pure parsers over texts, plus blocking readers of the real files; they
// keep no state and may run on any thread at once. Nothing here fails: an
// unreadable file or a malformed line only drops what it would give.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessarin::engine::previews {

using Endpoint = boost::asio::ip::tcp::endpoint;

// The whitespace-separated fields after the process name of a
// /proc/<pid>/stat line: the text after the last ") ". Field 0 is the
// state, 1 the parent pid, 19 the start time in clock ticks since boot.
// None when the text holds no ") ".
std::optional<std::vector<std::string_view>> proc_stat_fields(std::string_view stat_text);

struct BootClock {
  std::uint64_t boot_time_s = 0;
  std::uint64_t ticks_per_s = 1;
};

// The boot clock from the text of /proc/stat (none: unreadable) and the
// clock-tick rate; a missing or unparsable "btime " line gives boot time 0,
// a tick rate below 1 is raised to 1.
BootClock boot_clock_from(std::optional<std::string_view> proc_stat_text, long ticks_per_s);
// Reads /proc/stat and sysconf(_SC_CLK_TCK). Blocking.
BootClock proc_boot_clock();

// boot_time_s * 1000 + ticks * 1000 / ticks_per_s, 0 when field 19 is
// missing or does not parse.
std::uint64_t process_started_ms(const std::vector<std::string_view>& fields, const BootClock& clock);

// Whether process `pid` still started at `started_at_ms`; false on any
// failure to read or parse. Blocking.
bool process_still_same(std::uint32_t pid, std::uint64_t started_at_ms);

// An unsigned decimal number with an optional leading '+'; none on any other
// character or overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);
// The same in hexadecimal.
std::optional<std::uint64_t> parse_hex(std::string_view text, std::uint64_t max);

// Where a socket listening on `address` is reached over loopback: the
// loopback address for a wildcard one, itself for a loopback one, none for
// any other.
std::optional<Endpoint> loopback_reach(const boost::asio::ip::address& address, unsigned short port);

// Adds the listening sockets of one /proc/net/tcp (v6 false) or tcp6 (v6
// true) text to `table` (socket inode -> the loopback address at which the
// engine reaches it); a later line with the same inode replaces the earlier.
void add_listening_sockets(std::string_view table_text, bool v6, std::unordered_map<std::string, Endpoint>& table);

// The owner uid of the connected socket whose local end is `client` and
// whose remote end is `server`, from one /proc/net/tcp or tcp6 text; none
// when no line matches. IPv4-mapped clients are looked up in tcp6 texts.
std::optional<std::uint32_t> socket_owner_uid(std::string_view table_text, bool v6, const Endpoint& client,
                                              const Endpoint& server);

}  // namespace tessarin::engine::previews
