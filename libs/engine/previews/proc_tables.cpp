#include "engine/previews/proc_tables.hpp"

#include <unistd.h>

#include <array>

#include "base/fs/read_file.hpp"

namespace tessarin::engine::previews {

namespace {

namespace ip = boost::asio::ip;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint64_t> parse_digits(std::string_view text, std::uint64_t max, unsigned base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// The kernel prints each 32-bit word of an address as a number whose least
// significant byte is the first byte of the address.
std::array<unsigned char, 4> word_bytes(std::uint32_t word) {
  return {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
          static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
}

std::optional<ip::address_v6::bytes_type> parse_v6_bytes(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  ip::address_v6::bytes_type bytes{};
  for (std::size_t g = 0; g < 4; ++g) {
    auto word = parse_hex(hex.substr(g * 8, 8), 0xFFFFFFFFu);
    if (!word) return std::nullopt;
    auto b = word_bytes(static_cast<std::uint32_t>(*word));
    for (std::size_t k = 0; k < 4; ++k) bytes[g * 4 + k] = b[k];
  }
  return bytes;
}

std::optional<ip::address> parse_address(std::string_view hex, bool v6) {
  if (!v6) {
    auto word = parse_hex(hex, 0xFFFFFFFFu);
    if (!word) return std::nullopt;
    auto b = word_bytes(static_cast<std::uint32_t>(*word));
    return ip::address(ip::address_v4(ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]}));
  }
  auto bytes = parse_v6_bytes(hex);
  if (!bytes) return std::nullopt;
  return ip::address(ip::address_v6(*bytes));
}

// ADDRESS:PORT of a table line.
std::optional<Endpoint> parse_table_endpoint(std::string_view field, bool v6) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_hex(field.substr(colon + 1), 0xFFFF);
  if (!port) return std::nullopt;
  auto address = parse_address(field.substr(0, colon), v6);
  if (!address) return std::nullopt;
  return Endpoint(*address, static_cast<unsigned short>(*port));
}

// The lines after the header, split at blanks, with at least 10 fields.
template <class F>
void for_each_table_line(std::string_view text, F&& visit) {
  bool header = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (header) {
      header = false;
      continue;
    }
    auto fields = split_blanks(line);
    if (fields.size() >= 10) visit(fields);
  }
}

}  // namespace

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  return parse_digits(text, max, 10);
}

std::optional<std::uint64_t> parse_hex(std::string_view text, std::uint64_t max) { return parse_digits(text, max, 16); }

std::optional<std::vector<std::string_view>> proc_stat_fields(std::string_view stat_text) {
  const auto close = stat_text.rfind(") ");
  if (close == std::string_view::npos) return std::nullopt;
  return split_blanks(stat_text.substr(close + 2));
}

BootClock boot_clock_from(std::optional<std::string_view> text, long ticks_per_s) {
  BootClock clock;
  clock.ticks_per_s = ticks_per_s < 1 ? 1 : static_cast<std::uint64_t>(ticks_per_s);
  while (text && !text->empty()) {
    const auto end = text->find('\n');
    const auto line = text->substr(0, end);
    *text = end == std::string_view::npos ? std::string_view{} : text->substr(end + 1);
    if (line.starts_with("btime ")) {
      auto rest = line.substr(6);
      // The number after the word, up to the end of the line.
      while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
      while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
      clock.boot_time_s = parse_decimal(rest, UINT64_MAX).value_or(0);
      break;
    }
  }
  return clock;
}

BootClock proc_boot_clock() {
  auto text = fs::read_file("/proc/stat");
  std::optional<std::string_view> view;
  if (text) view = *text;
  return boot_clock_from(view, sysconf(_SC_CLK_TCK));
}

std::uint64_t process_started_ms(const std::vector<std::string_view>& fields, const BootClock& clock) {
  if (fields.size() < 20) return 0;
  auto ticks = parse_decimal(fields[19], UINT64_MAX);
  if (!ticks) return 0;
  return clock.boot_time_s * 1000 + *ticks * 1000 / clock.ticks_per_s;
}

bool process_still_same(std::uint32_t pid, std::uint64_t started_at_ms) {
  auto text = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return false;
  auto fields = proc_stat_fields(*text);
  if (!fields) return false;
  return process_started_ms(*fields, proc_boot_clock()) == started_at_ms;
}

std::optional<Endpoint> loopback_reach(const ip::address& address, unsigned short port) {
  if (address.is_v4()) {
    const auto v4 = address.to_v4();
    if (v4.is_unspecified()) return Endpoint(ip::address_v4::loopback(), port);
    if (v4.to_bytes()[0] == 127) return Endpoint(v4, port);
    return std::nullopt;
  }
  const auto v6 = address.to_v6();
  if (v6.is_unspecified() || v6.is_loopback()) return Endpoint(ip::address_v6::loopback(), port);
  return std::nullopt;
}

void add_listening_sockets(std::string_view table_text, bool v6, std::unordered_map<std::string, Endpoint>& table) {
  for_each_table_line(table_text, [&](const std::vector<std::string_view>& fields) {
    if (fields[3] != "0A") return;
    const auto local = fields[1];
    const auto colon = local.find(':');
    if (colon == std::string_view::npos) return;
    auto port = parse_hex(local.substr(colon + 1), 0xFFFF);
    if (!port) return;
    const auto hex = local.substr(0, colon);
    ip::address address;
    if (!v6) {
      auto word = parse_hex(hex, 0xFFFFFFFFu);
      if (!word) return;
      auto b = word_bytes(static_cast<std::uint32_t>(*word));
      address = ip::address_v4(ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]});
    } else {
      auto bytes = parse_v6_bytes(hex);
      if (!bytes) return;
      address = ip::address_v6(*bytes);
    }
    const auto reach = loopback_reach(address, static_cast<unsigned short>(*port));
    if (!reach) return;
    table.insert_or_assign(std::string(fields[9]), *reach);
  });
}

std::optional<std::uint32_t> socket_owner_uid(std::string_view table_text, bool v6, const Endpoint& client,
                                              const Endpoint& server) {
  auto as_table_form = [v6](const Endpoint& e) -> std::optional<Endpoint> {
    const auto a = e.address();
    if (v6 && a.is_v4()) return Endpoint(ip::make_address_v6(ip::v4_mapped, a.to_v4()), e.port());
    if (!v6 && a.is_v6()) {
      if (!a.to_v6().is_v4_mapped()) return std::nullopt;
      return Endpoint(ip::make_address_v4(ip::v4_mapped, a.to_v6()), e.port());
    }
    return e;
  };
  const auto want_local = as_table_form(client);
  const auto want_remote = as_table_form(server);
  if (!want_local || !want_remote) return std::nullopt;
  std::optional<std::uint32_t> found;
  for_each_table_line(table_text, [&](const std::vector<std::string_view>& fields) {
    if (found) return;
    auto local = parse_table_endpoint(fields[1], v6);
    auto remote = parse_table_endpoint(fields[2], v6);
    if (!local || !remote || *local != *want_local || *remote != *want_remote) return;
    if (auto uid = parse_decimal(fields[7], 0xFFFFFFFFu)) found = static_cast<std::uint32_t>(*uid);
  });
  return found;
}

}  // namespace tessarin::engine::previews
