#include "engine/agent_accounts/sign_in/cli_output.hpp"

#include <vector>

#include "base/json/parse.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/agent_accounts/sign_in/cli_sign_in.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

std::string_view first_token(std::string_view text) {
  const auto end = text::find_white_space(text);
  return end == std::string_view::npos ? text : text.substr(0, end);
}

}  // namespace

bool looks_like_code(std::string_view text) {
  const auto code = text::trim(text);
  if (code.size() < 4 || code.size() > 16 || code.front() == '-') return false;
  bool digit_or_dash = false;
  for (const char c : code) {
    const bool digit = c >= '0' && c <= '9';
    if (!(digit || c == '-' || (c >= 'A' && c <= 'Z'))) return false;
    digit_or_dash = digit_or_dash || digit || c == '-';
  }
  return digit_or_dash;
}

std::optional<std::string> find_device_code(std::string_view text) {
  const std::string stripped = strip_terminal_escapes(text);
  const auto lines = lines_of(stripped);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string lower = text::ascii_lower(line);
    const auto at = lower.rfind("code");
    if (at == std::string::npos) continue;
    std::string_view rest = line.substr(at + 4);
    while (!rest.empty() && (rest.front() == ':' || rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (const auto token = first_token(text::trim(rest)); !token.empty() && looks_like_code(token))
      return std::string(token);
    if (lower.find("enter") != std::string::npos || text::trim(lower).ends_with("code:")) {
      for (std::size_t j = i + 1; j < lines.size(); ++j) {
        const auto next = text::trim(lines[j]);
        if (next.empty()) continue;
        if (looks_like_code(next)) return std::string(next);
        break;
      }
    }
  }
  return std::nullopt;
}

std::string code_message(std::string_view code) { return "Enter the code " + std::string(code) + " when asked."; }

std::optional<json::Value> shim_event(std::string_view text, std::string_view name) {
  for (const auto line : lines_of(text)) {
    const auto piece = text::trim(line);
    if (piece.empty()) continue;
    auto value = json::parse(piece);
    if (!value || !value->is_object()) continue;
    const auto* ev = value->find("ev");
    if (ev && ev->is_string() && ev->as_string() == name) return std::move(*value);
  }
  return std::nullopt;
}

std::optional<std::string> shim_fatal_message(std::string_view text) {
  auto event = shim_event(text, "fatal");
  if (!event) return std::nullopt;
  const auto* message = event->find("message");
  if (!message || !message->is_string()) return std::nullopt;
  return message->as_string();
}

}  // namespace tessarin::engine::agent_accounts
