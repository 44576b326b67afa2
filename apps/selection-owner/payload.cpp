#include "selection-owner/payload.hpp"

#include <cstring>

#include "base/fs/read_file.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::selection_owner {
namespace {

// The rest of the bytes; every take checks the length before it moves.
class Cursor {
public:
  explicit Cursor(std::string_view bytes) : rest_(bytes) {}

  std::size_t left() const { return rest_.size(); }

  bool take(std::uint64_t n, std::string_view& out) {
    if (n > rest_.size()) return false;
    out = rest_.substr(0, static_cast<std::size_t>(n));
    rest_.remove_prefix(static_cast<std::size_t>(n));
    return true;
  }

  template <class Int>
  bool take_le(Int& out) {
    std::string_view raw;
    if (!take(sizeof(Int), raw)) return false;
    out = 0;
    for (std::size_t i = 0; i < sizeof(Int); ++i)
      out |= static_cast<Int>(static_cast<unsigned char>(raw[i])) << (8 * i);
    return true;
  }

private:
  std::string_view rest_;
};

template <class Int>
void put_le(std::string& out, Int value) {
  for (std::size_t i = 0; i < sizeof(Int); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

constexpr std::string_view overrun = "a length overruns the buffer";

}  // namespace

PayloadTarget payload_target(std::string name, std::string data) {
  return {std::move(name), std::make_shared<const std::string>(std::move(data))};
}

std::string encode_payload(const ClipboardPayload& payload) {
  std::string out;
  out.push_back(static_cast<char>(payload.generation));
  put_le(out, static_cast<std::uint32_t>(payload.targets.size()));
  for (const auto& target : payload.targets) {
    put_le(out, static_cast<std::uint32_t>(target.name.size()));
    out += target.name;
    const std::string_view data = target.data ? std::string_view(*target.data) : std::string_view();
    put_le(out, static_cast<std::uint64_t>(data.size()));
    out += data;
  }
  return out;
}

std::expected<ClipboardPayload, std::string> parse_payload(std::string_view bytes) {
  Cursor cursor(bytes);
  ClipboardPayload payload;
  if (!cursor.take_le(payload.generation)) return std::unexpected(std::string(overrun));
  if (payload.generation != payload_generation)
    return std::unexpected("unknown generation " + std::to_string(payload.generation));
  std::uint32_t count = 0;
  if (!cursor.take_le(count)) return std::unexpected(std::string(overrun));
  if (count == 0) return std::unexpected(std::string("no targets"));
  if (count > cursor.left() / smallest_target_record)
    return std::unexpected(std::string("more targets than the buffer can hold"));
  payload.targets.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t name_length = 0;
    std::string_view name;
    if (!cursor.take_le(name_length) || !cursor.take(name_length, name)) return std::unexpected(std::string(overrun));
    if (!text::is_valid_utf8(name)) return std::unexpected(std::string("a target name that is not UTF-8"));
    std::uint64_t data_length = 0;
    std::string_view data;
    if (!cursor.take_le(data_length) || !cursor.take(data_length, data)) return std::unexpected(std::string(overrun));
    payload.targets.push_back(payload_target(std::string(name), std::string(data)));
  }
  if (cursor.left() != 0) return std::unexpected(std::string("bytes after the last target"));
  return payload;
}

std::expected<std::string, std::string> read_payload(int fd) {
  auto bytes = fs::read_up_to(fd, payload_cap + 1);
  if (!bytes) return std::unexpected("the payload could not be read: " + bytes.error().message());
  if (bytes->size() > payload_cap) return std::unexpected(std::string("the payload is over the size cap"));
  return std::move(*bytes);
}

}  // namespace tessarin::selection_owner
