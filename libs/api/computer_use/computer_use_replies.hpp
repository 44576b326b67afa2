// The computer-use replies: the status the window watches (its last frame
// only in the watch's items) and the reply of a desktop tool or app call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace tessarin::api {

// The text paired with each constant below is its JSON form, so a new kind needs an enumerator and
// a pair.
enum class FrameKind : std::uint8_t { Screen = 0, Zoom = 1, App = 2 };
TESSARIN_JSON_ENUM(FrameKind, (Screen, "screen"), (Zoom, "zoom"), (App, "app"));

enum class PermissionKind : std::uint8_t { ScreenRecording = 0, Accessibility = 1 };
TESSARIN_JSON_ENUM(PermissionKind, (ScreenRecording, "screenRecording"), (Accessibility, "accessibility"));

struct ComputerUseFrame {
  std::uint64_t id = 0;
  FrameKind kind = FrameKind::Screen;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The PNG in standard base64.
  std::string png;
  // Compares every field, so two frames with the same picture but ids 7 and 8 are unequal, and
  // equal ids do not spare comparing the whole base64 text.
  friend bool operator==(const ComputerUseFrame&, const ComputerUseFrame&) = default;
};
TESSARIN_JSON_RECORD(ComputerUseFrame, "ComputerUseFrame", (id, "id", required), (kind, "kind", required),
                     (width, "width", required), (height, "height", required), (png, "png", required));

struct ComputerUsePermission {
  // The default is not the enumerator with value 0: a default-built permission is Accessibility,
  // not ScreenRecording.
  PermissionKind kind = PermissionKind::Accessibility;
  bool granted = false;
  friend bool operator==(const ComputerUsePermission&, const ComputerUsePermission&) = default;
};
TESSARIN_JSON_RECORD(ComputerUsePermission, "ComputerUsePermission", (kind, "kind", required),
                     (granted, "granted", required));

struct ComputerUseStatus {
  bool supported = false;
  bool enabled = false;
  std::optional<std::string> owner;
  bool busy = false;
  std::optional<std::string> last_action;
  std::optional<std::string> last_note;
  std::optional<ComputerUseFrame> frame;
  std::optional<std::string> app;
  bool personal_data = false;
  bool clipboard_secrets = false;
  std::vector<ComputerUsePermission> permissions;
  // Rests on the equality of ComputerUseFrame and ComputerUsePermission; without those, comparing
  // two statuses does not compile. The order of permissions counts: the same two entries swapped
  // make the statuses unequal.
  friend bool operator==(const ComputerUseStatus&, const ComputerUseStatus&) = default;
};
// Here write_nulls stands for the whole record, where the records below mark single fields with
// write_null.
TESSARIN_JSON_RECORD_WITH(ComputerUseStatus, "ComputerUseStatus", write_nulls, (supported, "supported", required),
                          (enabled, "enabled", required), (owner, "owner", optional), (busy, "busy", required),
                          (last_action, "lastAction", optional), (last_note, "lastNote", optional),
                          (frame, "frame", optional), (app, "app", optional),
                          (personal_data, "personalData", required),
                          (clipboard_secrets, "clipboardSecrets", required),
                          (permissions, "permissions", defaulted));

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
TESSARIN_JSON_RECORD(ImageSize, "ImageSize", (width, "width", required), (height, "height", required));

struct ReplyImage {
  // Filling only data therefore yields a reply labelled as PNG; bytes of another format need this
  // set as well.
  std::string mime_type = "image/png";
  std::string data;
};
TESSARIN_JSON_RECORD(ReplyImage, "ReplyImage", (mime_type, "mimeType", required), (data, "data", required));

// A desktop tool or app call's reply; the image only when it is a PNG.
struct DesktopToolReply {
  std::string app;
  std::optional<std::string> app_id;
  std::optional<std::string> window;
  std::optional<std::string> action;
  // Three states: empty, false and true. Testing the optional itself is true even when it holds
  // false, so read the value after checking that there is one.
  std::optional<bool> window_changed;
  std::string note;
  // The tool's answer as compact JSON text.
  std::string tree;
  // Size and image are separate optionals, and nothing here ties them together, so test each by
  // itself.
  std::optional<ImageSize> image_size;
  std::optional<ReplyImage> image;
};
// When empty, appId, window, action and windowChanged are written as null, while imageSize and
// image are left out, so a reader must cope with both forms.
TESSARIN_JSON_RECORD(DesktopToolReply, "DesktopToolReply", (app, "app", required),
                     (app_id, "appId", optional, write_null), (window, "window", optional, write_null),
                     (action, "action", optional, write_null),
                     (window_changed, "windowChanged", optional, write_null), (note, "note", required),
                     (tree, "tree", required), (image_size, "imageSize", optional), (image, "image", optional));

struct ScreenRegion {
  // Signed, so a region may start left of or above the origin. Widen before adding the unsigned
  // size: as 32-bit values, -100 + 50 gives 4294967246 instead of -50.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
TESSARIN_JSON_RECORD(ScreenRegion, "ScreenRegion", (x, "x", required), (y, "y", required), (width, "width", required),
                     (height, "height", required));

// Carries no picture, unlike ComputerUseFrame; in ComputerUseActionReply the bytes travel beside
// it in image.
struct ActionFrame {
  std::uint64_t id = 0;
  FrameKind kind = FrameKind::Screen;
  ScreenRegion region;
  // Separate from region.width and region.height; no code here makes the two pairs equal.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
TESSARIN_JSON_RECORD(ActionFrame, "ActionFrame", (id, "id", required), (kind, "kind", required),
                     (region, "region", required), (width, "width", required), (height, "height", required));

// A screenshot's or a whole-screen action's reply.
struct ComputerUseActionReply {
  ActionFrame frame;
  std::optional<std::string> action;
  std::optional<bool> screen_changed;
  // Empty differs from 0.0: the first is written as null, the second as a number.
  std::optional<double> changed_fraction;
  std::string note;
  // Not optional, unlike in DesktopToolReply: a default-built reply still carries an image object,
  // with type "image/png" and empty data.
  ReplyImage image;
};
TESSARIN_JSON_RECORD(ComputerUseActionReply, "ComputerUseActionReply", (frame, "frame", required),
                     (action, "action", optional, write_null), (screen_changed, "screenChanged", optional, write_null),
                     (changed_fraction, "changedFraction", optional, write_null), (note, "note", required),
                     (image, "image", required));

struct AppsReply {
  // One text, so the JSON holds a string under "apps" and not an array.
  std::string apps;
};
TESSARIN_JSON_RECORD(AppsReply, "AppsReply", (apps, "apps", required));

}  // namespace tessarin::api
