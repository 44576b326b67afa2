// App mode: an agent works inside one app without the user's pointer. The
// app back end reads the app's accessibility tree as a numbered element list
// with a picture of its window, and acts on elements by number or on points
// of that picture. This system has no app back end (every app operation
// answers `Unsupported`); the operations are built over the interface and
// tested on a fake one.
//
// Blocking: the operations run on the blocking pool with the call guard.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/computer_use/computer_use_params.hpp"
#include "engine/computer_use/backend.hpp"
#include "engine/computer_use/key_chord.hpp"
#include "engine/computer_use/off_limits.hpp"

namespace tessarin::engine::computer_use {

class ComputerUse;
struct DesktopToolResult;

struct Element {
  std::string role;
  std::string name;
  std::vector<std::string> actions;
  std::optional<std::string> value;
  std::uint32_t depth = 0;
  bool enabled = true;
  bool focused = false;
  bool selected = false;
  // A password field.
  bool secure = false;
};

// A back end's handle of an element or of a point, shared by reference count.
using ActionTarget = std::shared_ptr<const void>;

struct AppSnapshot {
  std::vector<Element> elements;
  std::vector<ActionTarget> targets;
  std::optional<std::string> window_title;
  // The window's picture, or why there is none.
  std::variant<Capture, std::string> image;
  std::uint32_t hidden = 0;
};

struct AppClick {
  ActionTarget target;
  MouseButton button = MouseButton::Left;
  std::uint8_t clicks = 1;
};
struct AppSecondary {
  ActionTarget target;
  std::string action;
};
struct AppSetValue {
  ActionTarget target;
  std::string value;
};
struct AppType {
  std::string text;
};
struct AppPress {
  KeyChord chord;
};
struct AppScroll {
  ActionTarget target;
  std::uint8_t direction = 1;  // up 0, down 1, left 2, right 3
  std::uint32_t amount = 1;
};
using AppAction = std::variant<AppClick, AppSecondary, AppSetValue, AppType, AppPress, AppScroll>;

struct ActOutcome {
  std::string message;
  std::optional<std::string> window_title;
};

// An app back end's error: the app must be in front, secure input is on, or
// a general one.
struct AppError {
  enum class Kind { NeedsFront, SecureInput, Other } kind = Kind::Other;
  std::string app;
  BackendError error;
};
template <class T>
using AppResultOf = std::expected<T, AppError>;

class AppProvider {
public:
  virtual ~AppProvider() = default;
  virtual AppResultOf<std::vector<AppInfo>> list_apps() = 0;
  virtual AppResultOf<AppInfo> find_app(const std::string& name, const std::function<bool(const AppInfo&)>& accept) = 0;
  virtual AppResultOf<AppSnapshot> app_state(const AppInfo& app, const std::optional<std::string>& window_title) = 0;
  virtual AppResultOf<Capture> capture_window(const AppInfo& app, const AppSnapshot& snapshot) = 0;
  virtual AppResultOf<ActionTarget> point_target(const AppSnapshot& snapshot, double x, double y) = 0;
  virtual AppResultOf<ActOutcome> act(const AppInfo& app, const AppAction& action) = 0;
};

// The owner's memory of an app: what its element numbers and points mean.
struct AppEntry {
  AppInfo app;
  AppSnapshot snapshot;
  std::optional<std::vector<std::uint8_t>> luma;
  std::optional<std::string> window_title;
  bool has_image = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The element list as the agent reads it.
std::string element_list_text(const AppSnapshot& snapshot);

CuResult<std::string> list_apps_op(ComputerUse& cu, const std::string& caller);
CuResult<DesktopToolResult> get_app_state_op(ComputerUse& cu, const std::string& caller, const std::string& app);
CuResult<DesktopToolResult> app_action_op(ComputerUse& cu, const std::string& caller, const std::string& app,
                                          const api::AppActionRequest& request);

}  // namespace tessarin::engine::computer_use
