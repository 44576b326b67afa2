#include "engine/previews/fingerprint.hpp"

#include "base/bytes/sha256.hpp"
#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/previews/preview_service.hpp"
#include "engine/previews/proc_tables.hpp"

namespace tessarin::engine::previews {

namespace {

bool is_port_number(const std::string& arg) { return parse_decimal(arg, 0xFFFF).has_value(); }

// The final component without its last extension; none for "..", "." or an
// empty final component.
std::optional<std::string> file_stem(const std::filesystem::path& path) {
  auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto stem = name.stem().native();
  if (!text::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

}  // namespace

std::vector<std::string> normalize_command_line(const std::vector<std::string>& args, std::uint16_t port) {
  std::vector<std::string> kept;
  for (const auto& arg : args) {
    auto value = parse_decimal(arg, 0xFFFF);
    if (value && *value == port) continue;
    kept.push_back(arg);
  }
  const bool numbers = std::ranges::find(kept, std::string("http.server")) != kept.end();
  std::vector<std::string> out;
  bool skip_next = false;
  for (auto& arg : kept) {
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (arg == "-p" || arg == "--port" || arg == "--inspect-port") {
      skip_next = true;
      continue;
    }
    if (arg.starts_with("--port=") || arg.starts_with("PORT=") || arg.starts_with("--inspect-port=")) continue;
    if (numbers && is_port_number(arg)) continue;
    out.push_back(std::move(arg));
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return text::decode_lossy(path.native()); }

std::string service_fingerprint(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                std::uint16_t port) {
  std::string text = path_text(cwd);
  text.push_back('\0');
  const auto normal = normalize_command_line(args, port);
  for (std::size_t i = 0; i < normal.size(); ++i) {
    if (i > 0) text.push_back('\0');
    text += normal[i];
  }
  return bytes::sha256_hex(text);
}

std::string display_name(const DevServerKind& kind, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd) {
  if (kind.label != "Node HTTP server" && kind.label != "HTTP server") return kind.label;
  auto judge = [](const std::filesystem::path& p) -> std::optional<std::string> {
    auto stem = file_stem(p);
    if (!stem) return std::nullopt;
    const auto lower = text::ascii_lower(*stem);
    if (lower == "api" || lower == "api-server") return "API";
    if (lower == "docs" || lower == "documentation") return "Docs";
    return std::nullopt;
  };
  for (const auto& arg : args)
    if (auto name = judge(arg)) return *name;
  if (auto name = judge(cwd)) return *name;
  return kind.label;
}

}  // namespace tessarin::engine::previews
