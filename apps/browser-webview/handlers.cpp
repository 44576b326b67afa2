/*
 * Turns WebKit's signals for a tab into packets for the parent and decides what the page may do.
 * `connect_page_handlers` binds each handler to the page record; the handlers update that record
 * and send a full state, a menu or a new-tab request. Menus are only described here: their action
 * strings are command names that `page_command` carries out later, using the link or option menu
 * stored in the page.
 */
#include "browser-webview/handlers.hpp"

#include <json-glib/json-glib.h>

#include "webview/pages.hpp"

namespace tessarin::browser_webview {

namespace {

// The data is the pointer given to `connect_page_handlers`. The page's destructor disconnects by
// that same pointer, so a handler does not run with a page that is gone.
BrowserPage* as_page(gpointer data) { return static_cast<BrowserPage*>(data); }

// Keeps a missing text apart from an empty one: null becomes JSON null, "" stays an empty string.
void add_text_or_null(JsonBuilder* builder, const char* name, const char* text) {
  json_builder_set_member_name(builder, name);
  if (text)
    json_builder_add_string_value(builder, text);
  else
    json_builder_add_null_value(builder);
}

// Serves several properties and doesn't look at which one changed, since `send_state` reads them
// all again.
void changed(GObject*, GParamSpec*, gpointer data) { send_state(*as_page(data)); }

void loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  BrowserPage* page = as_page(data);
  // Cleared only when a new load starts. WebKit also reports a finished load after a failed one,
  // and clearing the error there would hide it at once.
  if (event == WEBKIT_LOAD_STARTED) page->error.reset();
  send_state(*page);
}

gboolean failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  BrowserPage* page = as_page(data);
  // A cancelled load, such as one replaced by another navigation, is no error to show. TRUE also
  // keeps WebKit from putting up its own error page.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return TRUE;
  // Even without a message the error is set, to "", so the parent sees an error and not null.
  page->error = error && error->message ? error->message : "";
  send_state(*page);
  return TRUE;
}

void terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  BrowserPage* page = as_page(data);
  // Stays in the state until the next load starts, so a reload removes it.
  page->error = "The browser process stopped. Reload to try again.";
  send_state(*page);
}

gboolean policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  BrowserPage* page = as_page(data);
  // Has to come before the cast below, because a response decision is not a navigation decision.
  // FALSE leaves it to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Never a window of our own: the parent opens a tab for what the user asked.
    if (allowed(uri) && webkit_navigation_action_is_user_gesture(action)) out().send('N', page->id, uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // FALSE lets WebKit go ahead. Anything else, a "file:" address for example, is ignored, and TRUE
  // says the decision has been made.
  if (allowed(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Every request is refused, and TRUE marks it as handled.
gboolean permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Returns with the outer object and the "items" array still open. The caller adds entries with
// `menu_item` and finishes with `send_menu`, which closes both.
JsonBuilder* menu_builder(double x, double y) {
  JsonBuilder* builder = json_builder_new();
  json_builder_begin_object(builder);
  json_builder_set_member_name(builder, "x");
  json_builder_add_double_value(builder, x);
  json_builder_set_member_name(builder, "y");
  json_builder_add_double_value(builder, y);
  json_builder_set_member_name(builder, "items");
  json_builder_begin_array(builder);
  return builder;
}

void menu_item(JsonBuilder* builder, const char* label, const char* action, bool enabled, bool selected) {
  json_builder_begin_object(builder);
  add_text_or_null(builder, "label", label);
  add_text_or_null(builder, "action", action);
  json_builder_set_member_name(builder, "enabled");
  json_builder_add_boolean_value(builder, enabled);
  json_builder_set_member_name(builder, "selected");
  json_builder_add_boolean_value(builder, selected);
  json_builder_end_object(builder);
}

// Closes what `menu_builder` opened, in reverse order, and drops the builder's reference.
void send_menu(const BrowserPage& page, JsonBuilder* builder) {
  json_builder_end_array(builder);
  json_builder_end_object(builder);
  out().send_json('M', page.id, builder);
  g_object_unref(builder);
}

gboolean context_menu(WebKitWebView* view, WebKitContextMenu*, GdkEvent* event, WebKitHitTestResult* hit,
                      gpointer data) {
  BrowserPage* page = as_page(data);
  gdouble x = 0, y = 0;
  // A menu without a pointer position, for instance one without an event, is placed at 0, 0.
  if (event == nullptr || !gdk_event_get_coords(event, &x, &y)) x = y = 0;
  // Forgets the previous link, so "open-link" and "copy-link" cannot act on one from an earlier
  // menu.
  page->link.reset();
  // Event positions are in view pixels and the parent gets them without the scale: 300 at scale 2
  // is sent as 150.
  JsonBuilder* builder = menu_builder(x / page->scale, y / page->scale);
  if (webkit_hit_test_result_context_is_link(hit)) {
    const char* uri = webkit_hit_test_result_get_link_uri(hit);
    page->link = uri ? uri : "";
    menu_item(builder, "Open link in new tab", "open-link", allowed(uri), false);
    menu_item(builder, "Copy link address", "copy-link", true, false);
  }
  const bool editable = webkit_hit_test_result_context_is_editable(hit);
  // In an editable field Copy is enabled even when the hit test reports no selection.
  menu_item(builder, "Copy", "copy", webkit_hit_test_result_context_is_selection(hit) || editable, false);
  // The action is "text" because the parent supplies the text to paste and `page_command` inserts
  // it.
  if (editable) menu_item(builder, "Paste", "text", true, false);
  menu_item(builder, "Select all", "select-all", true, false);
  menu_item(builder, "Back", "back", webkit_web_view_can_go_back(view), false);
  menu_item(builder, "Forward", "forward", webkit_web_view_can_go_forward(view), false);
  menu_item(builder, "Reload", "reload", true, false);
  send_menu(*page, builder);
  // TRUE suppresses WebKit's own context menu.
  return TRUE;
}

gboolean option_menu(WebKitWebView*, WebKitOptionMenu* menu, GdkEvent*, GdkRectangle* rectangle, gpointer data) {
  BrowserPage* page = as_page(data);
  page->release_menu();
  // The reference keeps the menu alive after this handler returns, until an "option:<n>" or
  // "dismiss-menu" command arrives, another menu replaces it or the page closes.
  page->shown_menu = WEBKIT_OPTION_MENU(g_object_ref(menu));
  const double x = rectangle ? rectangle->x : 0;
  // The lower edge of the control, so the list can open beneath it: y 40 and height 20 at scale 2
  // give 30.
  const double bottom = rectangle ? rectangle->y + rectangle->height : 0;
  JsonBuilder* builder = menu_builder(x / page->scale, bottom / page->scale);
  for (guint i = 0; i < webkit_option_menu_get_n_items(menu); ++i) {
    WebKitOptionMenuItem* item = webkit_option_menu_get_item(menu, i);
    // The index is the item's position in WebKit's menu, which `option_number` reads back. Group
    // labels are therefore sent as disabled entries and not skipped, or later numbers would shift.
    gchar* action = g_strdup_printf("option:%u", i);
    menu_item(builder, webkit_option_menu_item_get_label(item), action,
              webkit_option_menu_item_is_enabled(item) && !webkit_option_menu_item_is_group_label(item),
              webkit_option_menu_item_is_selected(item));
    g_free(action);
  }
  send_menu(*page, builder);
  return TRUE;
}

}  // namespace

// Sends the complete state each time, so the parent needs no earlier packet to understand it. A
// missing title becomes "", while a missing address or error is null.
void send_state(const BrowserPage& page) {
  WebKitWebView* view = page.view;
  const char* title = webkit_web_view_get_title(view);
  JsonBuilder* builder = json_builder_new();
  json_builder_begin_object(builder);
  add_text_or_null(builder, "url", webkit_web_view_get_uri(view));
  json_builder_set_member_name(builder, "title");
  json_builder_add_string_value(builder, title ? title : "");
  add_text_or_null(builder, "error", page.error ? page.error->c_str() : nullptr);
  json_builder_set_member_name(builder, "loading");
  json_builder_add_boolean_value(builder, webkit_web_view_is_loading(view));
  json_builder_set_member_name(builder, "can_back");
  json_builder_add_boolean_value(builder, webkit_web_view_can_go_back(view));
  json_builder_set_member_name(builder, "can_forward");
  json_builder_add_boolean_value(builder, webkit_web_view_can_go_forward(view));
  json_builder_end_object(builder);
  out().send_json('S', page.id, builder);
  g_object_unref(builder);
}

// Needs `page->view` to be set, and `page` must keep its address for as long as the handlers are
// connected.
void connect_page_handlers(BrowserPage* page) {
  webview::mark_damage(page);
  g_signal_connect(page->view, "notify::uri", G_CALLBACK(changed), page);
  g_signal_connect(page->view, "notify::title", G_CALLBACK(changed), page);
  g_signal_connect(page->view, "notify::is-loading", G_CALLBACK(changed), page);
  g_signal_connect(page->view, "load-changed", G_CALLBACK(loaded), page);
  g_signal_connect(page->view, "load-failed", G_CALLBACK(failed), page);
  g_signal_connect(page->view, "web-process-terminated", G_CALLBACK(terminated), page);
  g_signal_connect(page->view, "decide-policy", G_CALLBACK(policy), page);
  g_signal_connect(page->view, "permission-request", G_CALLBACK(permission), page);
  g_signal_connect(page->view, "context-menu", G_CALLBACK(context_menu), page);
  g_signal_connect(page->view, "show-option-menu", G_CALLBACK(option_menu), page);
}

}  // namespace tessarin::browser_webview
