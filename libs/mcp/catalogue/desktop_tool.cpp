// The `desktop` tool: drives desktop applications by their accessibility
// tree. Its entry is fixed text and constants; building it has no inputs.
#include <array>
#include <string_view>

#include "mcp/catalogue/builders.hpp"
#include "mcp/catalogue/families.hpp"
#include "mcp/tools/handlers.hpp"

namespace tessarin::mcp::catalogue {

namespace {

// The commands in their published order; the `command` enum is built from this table alone.
constexpr std::array<std::string_view, 52> desktop_commands = {
    "status", "permissions", "version", "skills", "list-apps", "list-windows",
    "list-displays", "list-surfaces", "snapshot", "find", "get", "is",
    "screenshot", "wait", "click", "double-click", "triple-click", "right-click",
    "focus", "toggle", "check", "uncheck", "expand", "collapse",
    "scroll-to", "scroll", "clear", "type", "set-value", "select",
    "press", "hover", "drag", "mouse-move", "mouse-click", "mouse-wheel",
    "launch", "close-app", "focus-window", "minimize", "maximize", "restore",
    "move-window", "resize-window", "clipboard-get", "clipboard-set", "clipboard-clear", "list-notifications",
    "dismiss-notification", "dismiss-all-notifications", "notification-action", "batch",
};

// Adjacent literals are joined into one string at compile time. The line breaks stand outside the
// raw parts, because a backslash and n inside a raw literal would stay two characters. The command
// and field names are repeated here by hand, so a new command needs an entry in desktop_commands,
// which feeds the enum, and a mention in this text.
constexpr std::string_view desktop_description =
    R"x(Use desktop apps on this computer through their accessibility tree, with stable refs. Works on X11 and Wayland.)x" "\n\n"
    R"x(The loop: snapshot an app, act on a ref from it, then look again to check. Refs such as @s8f3k2p9:e1 come from your snapshots and find results. After the UI changes, take a new snapshot. In a dense app, snapshot with skeleton true for a map, then snapshot with root set to one of its refs to drill into that region.)x" "\n\n"
    R"x(Commands and their fields:)x" "\n"
    R"x(- Look: status; permissions; version; skills (skill?, reference?: the CLI's own guide; use this tool's fields, not its flags); list-apps; list-windows (app?); list-displays; list-surfaces (app); snapshot (app or window_id or root; surface, skeleton, all, max_depth, include_bounds, timeout_ms); find (app or window_id or root; role, name, value, text, description, native_id, state, exact, surface, first, last, nth, limit, count_only, timeout_ms); get (ref, property: text, value, title, bounds, role, states); is (ref, property: visible, enabled, checked, focused, expanded, selected); screenshot (app or window_id or screen); wait (ms, or ref with predicate, value and action, or app with text and count, window_title, menu, menu_closed, or event; timeout_ms).)x" "\n"
    R"x(- Act on a ref: click, right-click (physical?), focus, toggle, check, uncheck, expand, collapse, scroll-to, clear (ref); type (ref, text); set-value (ref, value); select (ref, value); scroll (ref, direction, amount). These take timeout_ms. They and snapshot take wait_for or wait_for_gone (role:text) with wait_timeout_ms, which hold the result until the UI shows it.)x" "\n"
    R"x(- Other: press (app or window_id, key); launch (app, activate?); close-app (app); focus-window, minimize, maximize, restore (app or window_id); move-window (app or window_id, x, y); resize-window (app or window_id, width, height).)x" "\n"
    R"x(- Real pointer: double-click, triple-click (ref); hover (ref, or x and y); drag (from or from_x and from_y; to or to_x and to_y; duration_ms, drop_delay_ms); mouse-move (x, y); mouse-click (x, y, button, count, modifiers); mouse-wheel (x, y, dx, dy, modifiers). These take over the user's pointer, and screen points are in list-windows coordinates. Use them only when a background command can't do the step.)x" "\n"
    R"x(- Clipboard and notifications, only if the user turned that on: clipboard-get (format; a copied password also needs the user's Copied passwords switch, so ask them, and don't repeat it back to them or write it anywhere it wasn't asked for); clipboard-set (text); clipboard-clear; list-notifications (app, text, limit, physical); dismiss-notification (index, expected_app); dismiss-all-notifications (app?); notification-action (index, expected_app, action).)x" "\n"
    R"x(- batch (steps: a list of these requests, keep_going): runs them in order and stops at the first failure unless keep_going. Each step meets every rule. It isn't a transaction. A step can't be a screenshot or another batch.)x" "\n\n"
    R"x(Results are JSON with ok, then data or error. An action's disposition says whether it landed: retry only when retry is safe, otherwise read the state first, because a repeat can submit twice. Everything but the real pointer commands runs in the background: a step that would need the pointer fails rather than taking it. The user watches the app in Tessarin's side pane. Refused: Tessarin itself, terminals, password managers, system prompts and password fields. Works only after the user turns on Computer Use in Tessarin; if it is off, say so and stop.)x";

// One flat schema covers all commands: fields of different commands lie side by side and several
// are shared. Which fields go with which command is told in desktop_description and, for many
// fields, by a command name at the start of their own text. The schema itself would accept a field
// that the chosen command has no use for.
json::Value desktop_schema() {
  json::Object properties;
  // The table's declared size, 52, must match its entries. Too many entries would not compile, but
  // too few would leave empty strings at the end, and those would be passed on to the enum.
  properties.set("command", enum_property(desktop_commands));
  // snapshot and find take app, window_id or root as their starting point, one in place of
  // another, so none of the three is required.
  properties.set("app", string_property(R"x(An app's exact name or bundle id, from list-apps.)x"));
  properties.set("window_id", string_property(R"x(A window id from list-windows.)x"));
  // Refs belong to the snapshot or find that produced them, for example @s8f3k2p9:e1, and a new
  // snapshot is needed after the UI changes. They are therefore plain strings that the agent
  // passes back as received.
  properties.set("ref", string_property(R"x(An element ref from a snapshot or find.)x"));
  properties.set("root", string_property(R"x(A ref to search or snapshot inside, instead of app or window_id.)x"));
  // The number in the array type is written by hand, as in the other enums below. A word added
  // without raising it does not compile, and a number set too high adds empty strings.
  properties.set("surface", enum_property(std::array<std::string_view, 7>{"window", "focused", "menu", "menubar", "sheet", "popover", "alert"}));
  // Meant for the first of two steps in a dense app: a skeleton snapshot gives a map, and a second
  // snapshot with root set to one of its refs shows that region in full.
  properties.set("skeleton", boolean_property(R"x(A shallow map of the app, with child counts on cut branches.)x"));
  properties.set("all", boolean_property(R"x(Include elements you can't act on, such as static text.)x"));
  // The default of 10 is given in the description and not as a schema keyword, as with the other
  // defaults and limits in this function.
  properties.set("max_depth", integer_property(R"x(How deep a snapshot goes, default 10.)x"));
  properties.set("include_bounds", boolean_property(R"x(Add each element's position and size.)x"));
  properties.set("role", string_property(R"x(find: a role, such as button or textfield.)x"));
  properties.set("name", string_property(R"x(find: an accessible name.)x"));
  properties.set("description", string_property(R"x(find: an accessible description.)x"));
  properties.set("native_id", string_property(R"x(find: a native automation id.)x"));
  // Each token may carry a suffix, so one state has three spellings: bare, with =true and with
  // =false. Free strings cover them without an enum listing every combination.
  properties.set("state", array_property(type_only("string"), R"x(find: state tokens, each optionally =true or =false.)x"));
  properties.set("exact", boolean_property(R"x(find: match whole values.)x"));
  properties.set("first", boolean_property(R"x(find: only the first match.)x"));
  properties.set("last", boolean_property(R"x(find: only the last match.)x"));
  // Counted from 0, so nth 0 is the same match that first picks, and nth 2 is the third.
  properties.set("nth", integer_property(R"x(find: only this match, from 0.)x"));
  properties.set("limit", integer_property(R"x(find and list-notifications: at most this many.)x"));
  properties.set("count_only", boolean_property(R"x(find: only how many match.)x"));
  // One field with two roles: for type and clipboard-set it is what gets written, while for find,
  // wait and list-notifications it is what gets searched for. The command decides which applies.
  properties.set("text", string_property(R"x(type and clipboard-set: the text. find, wait, list-notifications: text to look for.)x"));
  properties.set("value", string_property(R"x(set-value and select: the value. find and wait: a value to match.)x"));
  // A plain string because the allowed words depend on the command: get reads such things as text,
  // bounds or role, and is checks such things as visible or enabled.
  properties.set("property", string_property(R"x(What get reads or is checks.)x"));
  properties.set("key", string_property(R"x(press: a key or shortcut, such as return or cmd+s.)x"));
  properties.set("direction", enum_property(std::array<std::string_view, 4>{"up", "down", "left", "right"}));
  properties.set("amount", integer_property(R"x(scroll: how far, default 3.)x"));
  // A fixed pause, not a limit. timeout_ms is the field that bounds how long a wait for some
  // condition may last.
  properties.set("ms", integer_property(R"x(wait: milliseconds to pause.)x"));
  // Used by wait together with ref. Two of the words need a companion field: value is compared
  // with the `value` field, and actionable uses `action` to say which action is meant.
  properties.set("predicate", enum_property(std::array<std::string_view, 5>{"exists", "enabled", "visible", "actionable", "value"}));
  properties.set("window_title", string_property(R"x(wait: a window title to wait for.)x"));
  properties.set("menu", boolean_property(R"x(wait: for a menu to open.)x"));
  properties.set("menu_closed", boolean_property(R"x(wait: for a menu to close.)x"));
  // The alternative to waiting on an element: here wait watches for something that happens to a
  // window, app, focus or surface, so no ref is involved.
  properties.set("event", enum_property(std::array<std::string_view, 7>{"window-opened", "window-closed", "app-launched", "app-terminated", "focus-changed", "surface-appeared", "surface-dismissed"}));
  // Has two unrelated meanings. The words for wait are a short fixed set, but a notification's
  // button can have any name, so the field cannot be an enum.
  properties.set("action", string_property(R"x(wait with predicate actionable: click, type, set-value or clear. notification-action: the button's name.)x"));
  // Also read in two ways: for wait it is a number of matches of text, and for mouse-click a
  // number of clicks. The range 1 to 3 applies to the second alone.
  properties.set("count", integer_property(R"x(wait: how many matches of text. mouse-click: clicks, 1 to 3.)x"));
  properties.set("timeout_ms", integer_property(R"x(How long the command may wait, at most 30000.)x"));
  // Takes role and text joined by a colon, such as button:Save. It belongs to the commands that
  // act on a ref and to snapshot, and delays their result until the UI has caught up, which spares
  // a separate wait call.
  properties.set("wait_for", string_property(R"x(Hold the result until role:text appears.)x"));
  properties.set("wait_for_gone", string_property(R"x(Hold the result until role:text is gone.)x"));
  // Separate from timeout_ms: this one limits the holding of the result by wait_for or
  // wait_for_gone, the other limits the command. Both are in milliseconds, so the ceiling of 30000
  // is 30 seconds.
  properties.set("wait_timeout_ms", integer_property(R"x(How long wait_for may hold it, at most 30000.)x"));
  // For clicks this means taking over the user's pointer, where the default works in the
  // background. For list-notifications it means opening the list on screen.
  properties.set("physical", boolean_property(R"x(click, right-click: use the real pointer. list-notifications: open the list.)x"));
  properties.set("activate", boolean_property(R"x(launch: bring the app forward and wait for a window.)x"));
  properties.set("skill", string_property(R"x(skills: a guide's name, desktop or platform.)x"));
  properties.set("reference", string_property(R"x(skills: one reference in that guide.)x"));
  properties.set("screen", integer_property(R"x(screenshot: a display's index from list-displays.)x"));
  properties.set("force_electron_a11y", boolean_property(R"x(snapshot: assume Chromium accessibility is on.)x"));
  // number_property is used for coordinates and sizes, whereas counts, times and indexes use
  // integer_property. For pointer commands x and y are points in the coordinates that list-windows
  // reports.
  properties.set("x", number_property(R"x(move-window: new x. Pointer commands: a screen point.)x"));
  properties.set("y", number_property(R"x(move-window: new y. Pointer commands: a screen point.)x"));
  properties.set("dx", number_property(R"x(mouse-wheel: lines right.)x"));
  // Positive is up, so dy -3 scrolls three lines down. This is the reverse of screen coordinates
  // that grow downwards.
  properties.set("dy", number_property(R"x(mouse-wheel: lines up; negative scrolls down.)x"));
  // Each end of a drag is given either as a ref or as a pair of numbers: from or from_x with
  // from_y, and to or to_x with to_y. The ends are independent, so a drag may start on an element
  // and finish at a point.
  properties.set("from", string_property(R"x(drag: the ref to start on.)x"));
  properties.set("to", string_property(R"x(drag: the ref to end on.)x"));
  properties.set("from_x", number_property(R"x(drag: start point.)x"));
  properties.set("from_y", number_property(R"x(drag: start point.)x"));
  properties.set("to_x", number_property(R"x(drag: end point.)x"));
  properties.set("to_y", number_property(R"x(drag: end point.)x"));
  properties.set("duration_ms", integer_property(R"x(drag: how long the movement takes.)x"));
  properties.set("drop_delay_ms", integer_property(R"x(drag: how long to hold over the target.)x"));
  properties.set("button", enum_property(std::array<std::string_view, 3>{"left", "right", "middle"}));
  // An array around an enum, so several keys can be held at once: ["ctrl", "shift"] is valid, and
  // a word outside the five is not.
  properties.set("modifiers", array_property(enum_property(std::array<std::string_view, 5>{"shift", "meta", "cmd", "ctrl", "alt"})));
  properties.set("format", enum_property(std::array<std::string_view, 2>{"text", "file-urls"}));
  properties.set("index", integer_property(R"x(A notification's number from list-notifications.)x"));
  // A guard for index: numbers come from an earlier list, and by the time of the call the same
  // number may stand for another notification. Naming the app lets such a mismatch be noticed.
  properties.set("expected_app", string_property(R"x(The app that notification must still be from.)x"));
  // The items are described only as objects, which avoids nesting this whole schema inside itself.
  // What a step may contain, and that it can't be a screenshot or another batch, is told in
  // desktop_description.
  properties.set("steps", array_property(type_only("object"), R"x(batch: the requests to run, in order.)x"));
  // If the second of three steps fails, the third is not run by default and is run with true. In
  // both cases the first step stays done, since a batch is no transaction.
  properties.set("keep_going", boolean_property(R"x(batch: carry on after a failed step.)x"));
  properties.set("width", number_property(R"x(resize-window: new width.)x"));
  properties.set("height", number_property(R"x(resize-window: new height.)x"));
  // Only command is required, because no other field is needed by every command: status, for one,
  // takes none.
  return object_schema(std::move(properties), {"command"});
}

}  // namespace

// A vector with a single row, the same return type as the other families of tools. The schema is
// built anew on each call.
std::vector<ToolDefinition> desktop_tools() {
  std::vector<ToolDefinition> tools;
  tools.push_back({"desktop", desktop_description, desktop_schema(), handlers::desktop});
  return tools;
}

}  // namespace tessarin::mcp::catalogue
