// Which apps an agent may never operate, and why: the product itself (it
// could approve its own requests), terminals (commands outside the agent's
// sandbox), password managers, and the system's authentication prompts.
// Every path that is about to act on an app asks here first.
//
// Pure: no state, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin::engine::computer_use {

// An app as a back end or the desktop tool reports it.
struct AppInfo {
  std::string name;
  std::optional<std::string> bundle_id;
  // The product's own desktop application.
  bool is_self = false;
  std::int32_t pid = 0;
  // The app is frontmost.
  bool active = false;
};

inline constexpr std::string_view self_reason =
    "agents may not operate Tessarin itself, so they cannot approve their own requests or change its settings";
inline constexpr std::string_view terminal_reason =
    "a terminal would run commands outside the agent's sandbox and approvals";
inline constexpr std::string_view passwords_reason = "it holds the user's passwords";
inline constexpr std::string_view authentication_reason = "it is a system authentication or permission prompt";

// The reason `app` is off limits, or nothing when it may be operated.
std::optional<std::string_view> off_limits_reason(const AppInfo& app);

// The desktop application's own bundle-identifier prefix (its reverse-domain
// identifier and a dot): a bundle id that begins with it is the product.
inline constexpr std::string_view product_bundle_prefix = "app.tessarin.";

// An app as the desktop tool names or lists it. The product is recognised
// by its name ("tessarin…") or bundle id prefix; the name is also tried as a
// bundle id and as "{name}.exe", so a listing without ids still matches.
struct AppRecord {
  std::string name;
  std::optional<std::string> bundle_id;
  std::int64_t pid = 0;
  friend bool operator==(const AppRecord&, const AppRecord&) = default;
};
std::optional<std::string_view> app_off_limits_reason(const AppRecord& app);

// An editor with a terminal of its own (`code`), matched by bundle id, name
// or "{name}.exe" as above: the editor may be operated, but the chords that
// open its terminal (`opens_editor_terminal`) may not be sent to it.
bool has_built_in_terminal(const AppRecord& app);

// The refusal of such a chord (its text) in that app (its name).
std::string editor_terminal_refusal(std::string_view chord, std::string_view app);

// A named app as a record: name and bundle id both the text, no process.
inline AppRecord named_app(const std::string& text) { return {text, text, 0}; }

}  // namespace tessarin::engine::computer_use
