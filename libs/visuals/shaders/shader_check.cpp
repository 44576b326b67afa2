/*
 * Joins the head, the pass and the entry wrapper into one GLSL source, has the checker child judge
 * it, and turns the answer into success or a message. Cheap tests and the cache come before the
 * child is started. Line counts have to survive every step, because read_answer subtracts the
 * head's lines to name a line of the pass.
 */
#include "visuals/shaders/shader_check.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text/unicode.hpp"
#include "visuals/shaders/bounded_child.hpp"

namespace tessarin::visuals {
namespace {

constexpr std::string_view checker_name = "tessarin-shader-check";


// Reads the checker's answer into the check's result.
std::expected<void, std::string> read_answer(std::string_view answer, std::size_t head_lines) {
  // The first line is the status, "ok", "validate" or "parse" with a line number; the rest is the
  // message. Without a newline the whole answer is the status.
  auto newline = answer.find('\n');
  std::string_view status = answer.substr(0, newline);
  std::string message = newline == std::string_view::npos ? std::string() : std::string(text::trim_ascii(answer.substr(newline + 1)));
  if (status == "ok") return {};
  if (status == "validate") return std::unexpected(fmt::format("shader: {}", message));
  if (status.starts_with("parse ")) {
    if (message.empty()) return std::unexpected("shader: failed to compile");
    std::string_view where = status.substr(6);
    // Stays 0 if the number holds anything but digits, and the message then goes out without a
    // line.
    std::size_t line = 0;
    for (char c : where) {
      if (c < '0' || c > '9') {
        line = 0;
        break;
      }
      line = line * 10 + static_cast<std::size_t>(c - '0');
    }
    if (line > head_lines) return std::unexpected(fmt::format("shader line {}: {}", line - head_lines, message));
    return std::unexpected(fmt::format("shader: {}", message));
  }
  return std::unexpected("shader: the shader check gave no answer");
}

}  // namespace

// Each input name becomes a macro for one component, four to a vec4: index 5 maps to
// tessarin_inputs[1].y. Names past the sixteenth are ignored.
std::string shader_head(const std::vector<std::string>& inputs) {
  std::string head(shader_prelude);
  static constexpr char components[] = {'x', 'y', 'z', 'w'};
  for (std::size_t i = 0; i < std::min(inputs.size(), max_shader_inputs); ++i) {
    head += fmt::format("#define {} (tessarin_inputs[{}].{})\n", inputs[i], i / 4, components[i % 4]);
  }
  return head;
}

// Empties the lines instead of removing them, so later lines keep their numbers.
std::string blank_precision_lines(std::string_view pass) {
  std::string out;
  out.reserve(pass.size());
  bool first = true;
  while (!pass.empty()) {
    auto end = pass.find('\n');
    std::string_view line = pass.substr(0, end);
    pass = end == std::string_view::npos ? std::string_view() : pass.substr(end + 1);
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    // Newlines go between lines, so one at the very end of the pass is dropped; the wrapper begins
    // with its own.
    if (!first) out += '\n';
    first = false;
    if (!text::trim_ascii(line).starts_with("precision ")) out += line;
  }
  return out;
}

std::expected<void, std::string> check_shader_pass(std::string_view pass, const std::vector<std::string>& inputs,
                                                   ShaderCheckCache* cache, const ShaderCheckLimits& limits) {
  if (pass.size() > max_shader_bytes) return std::unexpected("a shader is at most 65536 bytes");
  // A plain text search: a mainImage that appears only in a comment gets past it and is left to
  // the checker.
  if (pass.find("mainImage") == std::string_view::npos) {
    return std::unexpected("a shader defines void mainImage(out vec4 fragColor, in vec2 fragCoord)");
  }
  std::string head = shader_head(inputs);
  std::size_t head_lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  std::string source = head + blank_precision_lines(pass) + std::string(shader_entry_wrapper);
  if (cache) {
    // The key is the complete source, so the same pass with other input names is checked anew. An
    // empty value means it passed, otherwise it is the message.
    if (auto seen = cache->find(source); seen != cache->end()) {
      if (seen->second) return std::unexpected(*seen->second);
      return {};
    }
  }
  // input is a view of source, which must stay unmoved until run_bounded returns.
  BoundedRun run{.program = limits.program.empty() ? sibling_program(checker_name) : limits.program,
                 .input = source,
                 .cpu_time = limits.cpu_time,
                 .wall_time = limits.wall_time,
                 .memory_bytes = limits.memory_bytes,
                 .clock = limits.clock};
  auto answer = run_bounded(run);
  std::expected<void, std::string> result;
  if (!answer) {
    switch (answer.error()) {
      case BoundedFailure::StartFailed:
        // Not the script's fault: nothing is remembered, so a later check tries again.
        return std::unexpected("shader: the shader check could not start (tessarin-shader-check is missing)");
      case BoundedFailure::TimedOut:
        result = std::unexpected("shader: the shader check ran out of time (endless macro expansion?)");
        break;
      case BoundedFailure::Crashed:
        result = std::unexpected("shader: the shader check ran out of memory or failed");
        break;
    }
  } else {
    result = read_answer(*answer, head_lines);
  }
  // Timeouts and crashes are remembered as well, so the same source doesn't use up the limits
  // again.
  if (cache) cache->emplace(std::move(source), result ? std::nullopt : std::optional<std::string>(result.error()));
  return result;
}

}  // namespace tessarin::visuals
