/*
 * Turns one line of CLI output into a typed frame, and builds the JSON lines and payloads that go
 * the other way. `read_frame` drives the reading: `parse_line` yields a JSON value,
 * `frame_from_value` picks the record by its type tag, and a failure leads to a second attempt and
 * then to a raw scan of the text. The writing functions fill a record declared in the header and
 * serialise it. Nothing is kept between calls, so each line is read on its own.
 */
#include "harness/claude/wire.hpp"

#include "base/json/codec.hpp"
#include "base/json/strip_null_members.hpp"
#include "base/json/text.hpp"
#include "base/log/log.hpp"

namespace tessarin::harness::claude {

namespace {

constexpr std::string_view log_target = "tessarin_harness::claude";

template <class T>
Result<ClaudeFrame> read_as(json::Value&& value) {
  auto record = json::read_parsed<T>(std::move(value));
  if (!record) return std::unexpected(std::move(record.error()));
  return ClaudeFrame(std::move(*record));
}

// Assistant and user lines parse into the same `MessageFrame`, so the caller names the wrapper
// that keeps them apart in the variant.
template <class Wrapper>
Result<ClaudeFrame> read_message(json::Value&& value) {
  auto record = json::read_parsed<MessageFrame>(std::move(value));
  if (!record) return std::unexpected(std::move(record.error()));
  return ClaudeFrame(Wrapper{std::move(*record)});
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The end of the string whose opening quote is at `open`, or npos when the
// line ends inside it.
std::size_t string_end(std::string_view line, std::size_t open) {
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    // Stepping over the character after a backslash keeps an escaped quote from ending the string:
    // in `"a\"b"` with `open` at 0, index 3 is skipped and 5 is returned.
    if (line[i] == '\\') {
      ++i;
      continue;
    }
    if (line[i] == '"') return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::uint16_t> parse_unicode_escape(std::string_view line, std::size_t at) {
  if (at + 6 > line.size() || line[at] != '\\' || line[at + 1] != 'u') return std::nullopt;
  std::uint16_t code = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int d = hex_digit(line[i]);
    if (d < 0) return std::nullopt;
    code = static_cast<std::uint16_t>(code * 16 + d);
  }
  return code;
}

// The repair runs only after a plain parse failed, so a good line costs one parse. When no lone
// surrogate turns up, the first error is returned as it was.
Result<json::Value> parse_line(std::string_view line) {
  auto first = json::parse(line);
  if (first) return first;
  std::string repaired;
  std::size_t copied = 0;
  bool replaced = false;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '\\') {
      ++i;
      continue;
    }
    auto code = parse_unicode_escape(line, i);
    if (!code) {
      i += 2;  // an escaped backslash never starts an escape
      continue;
    }
    if (*code >= 0xD800 && *code <= 0xDBFF) {
      auto low = parse_unicode_escape(line, i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i += 12;
        continue;
      }
    } else if (*code < 0xDC00 || *code > 0xDFFF) {
      i += 6;
      continue;
    }
    // Everything before `copied` is already dealt with, so this adds just the untouched stretch
    // that leads up to the lone surrogate.
    repaired.append(line.substr(copied, i - copied));
    repaired.append("\\uFFFD");
    i += 6;
    copied = i;
    replaced = true;
  }
  if (!replaced) return first;
  repaired.append(line.substr(copied));
  return json::parse(repaired);
}

void strip_nulls(json::Value& value) { json::strip_null_members(value); }

Result<ClaudeFrame> frame_from_value(json::Value value) {
  const json::Value* type = value.find("type");
  // A missing tag gives a frame and not an error, so `read_frame` returns it without trying its
  // fallbacks.
  if (!type || !type->is_string()) return ClaudeFrame(OtherFrame{});
  const std::string_view tag = type->as_string();
  if (tag == "stream_event") return read_as<StreamEventFrame>(std::move(value));
  if (tag == "assistant") return read_message<AssistantFrame>(std::move(value));
  if (tag == "user") return read_message<UserFrame>(std::move(value));
  if (tag == "system") return read_as<SystemFrame>(std::move(value));
  if (tag == "result") return read_as<ResultFrame>(std::move(value));
  if (tag == "rate_limit_event") return read_as<RateLimitEventFrame>(std::move(value));
  if (tag == "control_request") return read_as<ControlRequestFrame>(std::move(value));
  if (tag == "control_response") return read_as<ControlResponseFrame>(std::move(value));
  if (tag == "command_lifecycle") return read_as<CommandLifecycleFrame>(std::move(value));
  return ClaudeFrame(OtherFrame{});
}

bool looks_like_result_line(std::string_view line) {
  int depth = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth < 0) return false;
    } else if (c == '"') {
      const std::size_t end = string_end(line, i);
      if (end == std::string_view::npos) return false;
      // Strings are skipped whole, so `depth` counts only structural brackets. In
      // `{"message":{"type":"result"}}` the inner key is met at depth 2 and passed by, and the
      // answer is false.
      if (depth == 1 && line.substr(i + 1, end - i - 1) == "type") {
        const std::string_view rest = line.substr(end + 1);
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos) return false;
        const std::size_t quote = rest.find('"', colon + 1);
        if (quote == std::string_view::npos || quote + 1 >= rest.size()) return false;
        const std::size_t close = string_end(rest, quote);
        if (close == std::string_view::npos) return false;
        return rest.substr(quote + 1, close - quote - 1) == "result";
      }
      i = end;
    }
  }
  return false;
}

std::optional<ClaudeFrame> read_frame(std::string_view line) {
  std::string error;
  if (auto value = parse_line(line)) {
    auto frame = frame_from_value(std::move(*value));
    if (frame) return std::move(*frame);
    error = frame.error().message();
  } else {
    error = value.error().message();
  }
  // The first attempt moved its value away, so the line is parsed again. Nulls go only now because
  // stripping also deletes them inside payloads such as a tool's input.
  if (auto value = parse_line(line)) {
    strip_nulls(*value);
    if (auto frame = frame_from_value(std::move(*value))) return std::move(*frame);
  }
  if (looks_like_result_line(line)) {
    ResultFrame result;
    result.is_error = line.find(R"("is_error":true)") != std::string_view::npos;
    result.unreadable = true;
    return ClaudeFrame(std::move(result));
  }
  LOG_DEBUG(log_target, "unparseable frame (skipped): " + error);
  return std::nullopt;
}

// The type and role come from the record defaults. Without a priority its key is left out, while
// the parent id, never set here, is written as null.
std::string user_line(std::string uuid, std::optional<std::string> priority, json::Value content) {
  UserLine line;
  line.uuid = std::move(uuid);
  line.priority = std::move(priority);
  line.message.content = std::move(content);
  return json::write(line);
}

std::string control_request_line(std::string request_id, json::Value request) {
  return json::write(ControlRequestLine{"control_request", std::move(request_id), std::move(request)});
}

json::Value allow_payload(json::Value updated_input) {
  return json::to_value(PermissionAllow{"allow", std::move(updated_input)});
}

json::Value deny_payload(std::string message) { return json::to_value(PermissionDeny{"deny", std::move(message)}); }

// The request id goes inside the response object, whereas `control_request_line` puts it on the
// outer one. The braces fill members by position, so their order in the header matters.
std::string control_success_line(std::string request_id, json::Value payload) {
  return json::write(ControlSuccessLine{"control_response", {"success", std::move(request_id), std::move(payload)}});
}

std::string control_error_line(std::string request_id, std::string error) {
  return json::write(ControlErrorLine{"control_response", {"error", std::move(request_id), std::move(error)}});
}

}  // namespace tessarin::harness::claude
