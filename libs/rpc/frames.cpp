#include "rpc/frames.hpp"

#include <charconv>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::rpc {

std::string write_client_frame(const ClientFrame& frame) { return json::write(frame); }
std::string write_call_frame(std::uint64_t id, std::string_view method, const json::Value& params,
                             std::optional<std::string_view> resend_key) {
  std::string out;
  out.reserve(40 + method.size());
  out += R"({"id":)";
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  out.append(digits, end);
  out += R"(,"method":)";
  json::append_quoted(out, method);
  // Null params are left out, as the frame record does.
  if (!params.is_null()) {
    out += R"(,"params":)";
    json::append_value(out, params);
  }
  if (resend_key) {
    out += R"(,"resendKey":)";
    json::append_quoted(out, *resend_key);
  }
  out += '}';
  return out;
}

std::string write_server_frame(const ServerFrame& frame) { return json::write(frame); }

namespace {

// {"id":<id>,"<key>": with room for a short value after it.
std::string frame_head(std::uint64_t id, std::string_view key) {
  std::string out;
  out.reserve(32);
  out += R"({"id":)";
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  out.append(digits, end);
  out += key;
  return out;
}

std::string value_frame(std::uint64_t id, std::string_view key, const json::Value& value) {
  std::string out = frame_head(id, key);
  json::append_value(out, value);
  out += '}';
  return out;
}

}  // namespace

std::string write_ok_frame(std::uint64_t id, const json::Value& value) { return value_frame(id, R"(,"ok":)", value); }

std::string write_item_frame(std::uint64_t id, const json::Value& value) {
  return value_frame(id, R"(,"item":)", value);
}

std::string write_err_frame(std::uint64_t id, std::string_view text) {
  std::string out = frame_head(id, R"(,"err":)");
  json::append_quoted(out, text);
  out += '}';
  return out;
}

Result<ClientFrame> read_client_frame(std::string_view text, json::Utf8 text_utf8) {
  return json::read<ClientFrame>(text, text_utf8);
}
Result<ServerFrame> read_server_frame(std::string_view text) { return json::read<ServerFrame>(text); }

namespace {

// Unicode white space trimmed from both ends, looking only at the ends: a
// frame is JSON, so its own ends are nearly always ASCII, and walking a
// large item's whole text to trim it would cost more than the rest of the
// frame's handling.
std::string_view trim_frame(std::string_view line) {
  auto piece = text::trim_ascii(line);
  const auto non_ascii_end = [](std::string_view t) {
    return !t.empty() && (static_cast<unsigned char>(t.front()) >= 0x80 || static_cast<unsigned char>(t.back()) >= 0x80);
  };
  return non_ascii_end(piece) ? text::trim(piece) : piece;
}

}  // namespace

std::optional<std::string_view> next_frame_text(std::string_view& rest) {
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto piece = trim_frame(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!piece.empty()) return piece;
  }
  return std::nullopt;
}

void for_each_frame_text(std::string_view message, const std::function<void(std::string_view)>& each) {
  while (auto piece = next_frame_text(message)) each(*piece);
}

}  // namespace tessarin::rpc
