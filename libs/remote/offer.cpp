/*
 * Turns pairing offers into text and back. A link is cut at its separators while still escaped,
 * and its text values are decoded only afterwards, so an escaped '&' or ',' inside a value can't
 * split it. A typed code carries 60 bits as twelve symbols of five bits, a width that the
 * generator, the writer and the reader must share. Parsing stops at the first bad part and returns
 * its error, never a half-filled result.
 */
#include "remote/offer.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "remote/keys.hpp"

namespace tessarin::remote {
namespace {

// A symbol's position is its five-bit value, so the order is part of the code format. I, L, O and
// U are absent; parse_code maps the first three to digits and refuses U.
constexpr std::string_view crockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The separators '&', '=', ',' and the special '%' and '+' must stay out of this set, or a written
// value would be split or decoded differently. ':' is in it, so the host and port of an address
// stay readable.
bool kept_as_is(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The usual integer text: ASCII digits after an optional "+".
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // from_chars accepts no plus sign, so a single one is dropped here; "++5" and "+-5" still fail.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow sets ec, and trailing text leaves end short: "80x" stops at the x and is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool valid_address(std::string_view address) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:7000"
  // gives host "[::1]" and port 7000.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = address.substr(0, colon);
  if (host.empty() || host.size() > 253) return false;
  for (char c : host)
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '[' && c != ']' && c != '%' && c != '_')
      return false;
  auto port = parse_unsigned<std::uint32_t>(address.substr(colon + 1));
  return port && *port >= 1 && *port <= 65535;
}

// Indexes both param_names and the collected values, so the order must match the names and
// ParamCount must stay last.
enum Param { V, D, N, K, S, A, E, ParamCount };
constexpr std::array<std::string_view, ParamCount> param_names{"v", "d", "n", "k", "s", "a", "e"};

RemoteResult<std::string_view> required_param(const std::array<std::optional<std::string_view>, ParamCount>& values,
                                              Param p) {
  // Only an absent parameter fails here; "a=" is present with an empty value, and the caller
  // judges that.
  if (!values[p]) return remote_fail(RemoteError::offer(fmt::format("missing `{}`", param_names[p])));
  return *values[p];
}

}  // namespace

std::string encode_link_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kept_as_is(c)) {
      out.push_back(c);
    } else {
      // The cast keeps bytes from 0x80 up positive where char is signed, so 0xC3 becomes "%C3".
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

RemoteResult<std::string> decode_link_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65,
      // an 'A'.
      if (i + 2 >= text.size()) return remote_fail(RemoteError::offer("bad percent escape"));
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return remote_fail(RemoteError::offer("bad percent escape"));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      // A bare plus reads as a space, as in form encoding. encode_link_value writes "%2B" for a
      // plus and "%20" for a space, so its output survives the round trip.
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // Checked on the whole result, since one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!text::is_valid_utf8(out)) return remote_fail(RemoteError::offer("not UTF-8"));
  return out;
}

RemoteResult<std::vector<std::string>> parse_addresses(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A trailing comma leaves start equal to the size, which is still a valid substr position and
  // yields an empty piece. Empty pieces are skipped, so an empty value gives an empty list, not an
  // error.
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    std::string_view piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) {
      auto decoded = decode_link_value(piece);
      if (!decoded) return remote_fail(decoded.error());
      if (!valid_address(*decoded)) return remote_fail(RemoteError::offer("bad address"));
      out.push_back(std::move(*decoded));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<std::string> clean_text(std::string_view input, std::size_t limit) {
  std::string kept;
  kept.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    auto cp = text::code_point_at(input, i);
    if (!text::is_control(cp.value)) kept.append(input.substr(i, cp.size));
    i += cp.size;
  }
  // Trimming comes after the control characters are gone, so white space that stood behind one at
  // either end goes too. The limit counts the remaining bytes, and longer text is refused rather
  // than cut.
  std::string_view trimmed = text::trim(kept);
  if (trimmed.empty() || trimmed.size() > limit) return std::nullopt;
  return std::string(trimmed);
}

std::string format_link(std::string_view device_id, std::string_view device_name, const Key32& host_key,
                        const Key32& secret, const std::vector<std::string>& addresses, std::uint64_t expires_at) {
  std::string joined;
  for (const auto& a : addresses) {
    if (!joined.empty()) joined.push_back(',');
    joined += encode_link_value(a);
  }
  // The commas between addresses stay unescaped because parse_addresses splits on them before
  // decoding. The keys go in as encode_key gives them, and parse hands them to decode_key without
  // unescaping.
  return fmt::format("{}v=1&d={}&n={}&k={}&s={}&a={}&e={}", pair_link_prefix, encode_link_value(device_id),
                     encode_link_value(device_name), encode_key(host_key), encode_key(secret), joined, expires_at);
}

RemoteResult<PairOffer> PairOffer::parse(std::string_view input) {
  std::string_view text = text::trim_ascii(input);
  if (text.size() > max_link_bytes) return remote_fail(RemoteError::too_large(max_link_bytes));
  if (!text.starts_with(pair_link_prefix)) return remote_fail(RemoteError::offer("not a tessarin://pair link"));
  std::string_view query = text.substr(pair_link_prefix.size());

  // These views point into the caller's input, so they are used only during this call; the offer
  // gets its own strings.
  std::array<std::optional<std::string_view>, ParamCount> values;
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    // Only the first '=' separates, so a value may contain more. A piece without one counts as a
    // name with an empty value.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    for (int p = 0; p < ParamCount; ++p) {
      if (name != param_names[p]) continue;
      // A repeated known parameter is an error, so no reader has to choose between two values.
      // Unknown names match nothing and are ignored.
      if (values[p]) return remote_fail(RemoteError::offer(fmt::format("`{}` given twice", name)));
      values[p] = value;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }

  PairOffer offer;
  // The version is judged before the other fields, so a link of another version is reported as
  // unsupported even when its fields differ.
  auto v = required_param(values, V);
  if (!v) return remote_fail(v.error());
  auto version = parse_unsigned<std::uint32_t>(*v);
  if (!version) return remote_fail(RemoteError::offer("bad version"));
  if (*version != 1) return remote_fail(RemoteError::offer(fmt::format("unsupported version {}", *version)));

  auto d = required_param(values, D);
  if (!d) return remote_fail(d.error());
  auto id = decode_link_value(*d);
  if (!id) return remote_fail(id.error());
  if (id->empty() || id->size() > 128) return remote_fail(RemoteError::offer("bad device id"));
  offer.device_id = std::move(*id);

  auto n = required_param(values, N);
  if (!n) return remote_fail(n.error());
  auto name = decode_link_value(*n);
  if (!name) return remote_fail(name.error());
  auto cleaned = clean_text(*name, 128);
  if (!cleaned) return remote_fail(RemoteError::offer("bad host name"));
  offer.host_name = std::move(*cleaned);

  auto k = required_param(values, K);
  if (!k) return remote_fail(k.error());
  auto host_key = decode_key(*k);
  if (!host_key) return remote_fail(RemoteError::offer("bad host key"));
  offer.host_key = *host_key;

  auto s = required_param(values, S);
  if (!s) return remote_fail(s.error());
  auto secret = decode_key(*s);
  if (!secret) return remote_fail(RemoteError::offer("bad secret"));
  offer.secret = *secret;

  auto a = required_param(values, A);
  if (!a) return remote_fail(a.error());
  auto addresses = parse_addresses(*a);
  if (!addresses) return remote_fail(addresses.error());
  if (addresses->size() > max_link_addresses) return remote_fail(RemoteError::offer("too many addresses"));
  offer.addresses = std::move(*addresses);

  auto e = required_param(values, E);
  if (!e) return remote_fail(e.error());
  // The expiry is only read here; comparing it with the clock is left to the caller.
  auto expiry = parse_unsigned<std::uint64_t>(*e);
  if (!expiry) return remote_fail(RemoteError::offer("bad expiry"));
  offer.expires_at = *expiry;
  return offer;
}

std::string format_code(std::uint64_t code_value) {
  std::string out;
  for (int i = 0; i < 12; ++i) {
    if (i == 4 || i == 8) out.push_back('-');
    // The first symbol takes bits 55 to 59 and the last bits 0 to 4; anything above bit 59 is
    // dropped. The value 33 is 1 * 32 + 1 and gives "0000-0000-0011".
    out.push_back(crockford[(code_value >> (55 - 5 * i)) & 31]);
  }
  return out;
}

RemoteResult<std::uint64_t> parse_code(std::string_view text) {
  static const RemoteError wrong_length = RemoteError::offer("the code has 12 characters");
  std::uint64_t value = 0;
  int symbols = 0;
  for (char c : text) {
    // Upper-casing comes first, so that a typed 'l' or 'o' also reaches the look-alike mapping
    // below. Spaces and hyphens are skipped wherever they stand.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == ' ' || c == '-') continue;
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    auto index = crockford.find(c);
    if (index == std::string_view::npos) return remote_fail(RemoteError::offer("the code has a character that isn't in it"));
    // Counted before the shift, so at most 12 * 5 = 60 bits enter the value and none are pushed
    // out.
    if (++symbols > 12) return remote_fail(wrong_length);
    value = (value << 5) | index;
  }
  if (symbols < 12) return remote_fail(wrong_length);
  return value;
}

RemoteResult<std::uint64_t> random_code_value() {
  std::array<std::uint8_t, 8> raw{};
  if (auto r = random_bytes(raw); !r) return remote_fail(r.error());
  std::uint64_t v = 0;
  for (auto b : raw) v = (v << 8) | b;
  // Dropping four of the 64 random bits leaves the 60 that format_code can show, so the value
  // survives being written and typed back.
  return v >> 4;
}

}  // namespace tessarin::remote
