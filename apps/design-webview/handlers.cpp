/*
 * Turns WebKit's signals for one design page into single-letter packets on the shared writer, and
 * decides which navigations go ahead. connect_page_handlers attaches the callbacks with the
 * DesignPage pointer as their data, so the record must outlive the connections; its destructor
 * disconnects them by that same pointer. The load callbacks share the started and load_failed
 * flags, through which a failed load holds back the "finished" packet. scheme_request parks a
 * request under a number and sends that number out, and answer_asset later completes the request
 * that the number names.
 */
#include "design-webview/handlers.hpp"

#include <json-glib/json-glib.h>

#include "design-webview/address_rules.hpp"
#include "webview/pages.hpp"

namespace tessarin::design_webview {

namespace {

DesignPage* as_page(gpointer data) { return static_cast<DesignPage*>(data); }

bool inside(const DesignPage* page, const char* address) {
  return address != nullptr && has_prefix(address, page->prefix);
}

// Returns TRUE on every path, which keeps WebKit's default decision from running, so each path
// must itself use or ignore the decision.
gboolean policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  DesignPage* page = as_page(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Only what WebKit can show is let through, so nothing is downloaded.
    if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool is_new = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  const bool click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const bool gesture = webkit_navigation_action_is_user_gesture(action);
  // A web link goes to the application when a user gesture is behind it and it is a link click or
  // asks for a new window. A script that merely sets the location is neither, so it sends nothing.
  const bool handed_out = web_link(uri) && gesture && (is_new || click);

  bool use = false;
  // Under a policy the page's own address is the one thing that may load. The https and about:
  // cases further down are not reached, so frames with such addresses are refused too.
  if (page->has_policy) {
    if (!is_new && uri && page_itself(page->page_address, uri))
      use = true;
    else if (handed_out)
      out().send('X', page->id, uri);
  } else if (uri == nullptr) {
  } else if (inside(page, uri)) {
    // A new-window request for one of the page's own documents is dropped, not opened in the
    // current view.
    use = !is_new;
  } else if (handed_out) {
    out().send('X', page->id, uri);
  } else if (is_new) {
  } else if (g_str_has_prefix(uri, "https://")) {
    // This is meant for frames. A top-level https load also passes here, but loaded() stops it,
    // because it checks the view's own address, which a frame does not change.
    use = true;
  } else {
    use = g_strcmp0(uri, "about:blank") == 0 || g_strcmp0(uri, "about:srcdoc") == 0;
  }
  if (use)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  DesignPage* page = as_page(data);
  const char* address = webkit_web_view_get_uri(view);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
    case WEBKIT_LOAD_REDIRECTED:
      // Redirects are checked as well as starts, since a load that began below the prefix can be
      // sent elsewhere. Stopping it makes WebKit report a cancelled load, which failed() records
      // without an error packet.
      if (!inside(page, address)) {
        webkit_web_view_stop_loading(view);
        return;
      }
      if (event == WEBKIT_LOAD_STARTED) {
        page->started = true;
        page->load_failed = false;
        out().send('L', page->id, "started");
      }
      return;
    case WEBKIT_LOAD_COMMITTED:
      out().send('C', page->id, address ? address : "");
      return;
    case WEBKIT_LOAD_FINISHED:
      // WebKit also reports FINISHED after a failure, so load_failed decides whether this was a
      // success. A load stopped before started was set reports nothing here.
      if (page->started && !page->load_failed) out().send('L', page->id, "finished");
      page->started = false;
      return;
  }
}

// Returning TRUE keeps WebKit from putting its own error page into the view.
gboolean failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  DesignPage* page = as_page(data);
  page->load_failed = true;
  // Cancelled loads and loads interrupted by a policy decision are results of this program's own
  // choices, so the user gets no error for them.
  const bool quiet = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                     g_error_matches(error, WEBKIT_POLICY_ERROR,
                                     WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  if (!quiet)
    out().send('E', page->id, "This design couldn\u2019t be loaded. Check that the file exists, then reload.");
  return TRUE;
}

void terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  DesignPage* page = as_page(data);
  out().send('T', page->id, "");
  out().send('E', page->id, "The design stopped responding. Reload to continue.");
}

gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// TRUE claims the signal, so WebKit shows no menu or dialog of its own. A script dialog is thereby
// closed without an answer: confirm() gives false and prompt() gives null.
gboolean no_menu(WebKitWebView*, gpointer, gpointer, gpointer) { return TRUE; }
gboolean no_option_menu(WebKitWebView*, WebKitOptionMenu*, gpointer, gpointer) { return TRUE; }
gboolean no_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }
GtkWidget* no_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void pointer_target(WebKitWebView*, WebKitHitTestResult* hit, guint, gpointer data) {
  DesignPage* page = as_page(data);
  const char* cursor = webkit_hit_test_result_context_is_link(hit)       ? "pointer"
                       : webkit_hit_test_result_context_is_editable(hit) ? "text"
                                                                         : "default";
  // The optional starts empty and so differs from any name: the first pointer movement is
  // reported, later ones only when the shape changes. A link inside editable text counts as
  // "pointer", because links are tested first.
  if (page->last_cursor == cursor) return;
  page->last_cursor = cursor;
  out().send('U', page->id, cursor);
}

// Downloads that start without passing the response check in policy() end here. The context
// belongs to one page, so no other page's downloads are touched.
void download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// Counted in UTF-8 bytes, not characters: 65536 bytes pass and 65537 are dropped without a packet,
// so 30000 characters of three bytes each are too many.
constexpr std::size_t message_limit = 65536;

void message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  DesignPage* page = as_page(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  // Taking bytes rather than a C string keeps text after an embedded NUL. The text pointer belongs
  // to this object, so it is released only after sending.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (size <= message_limit) out().send('M', page->id, std::string_view(text ? text : "", size));
  g_bytes_unref(bytes);
}

}  // namespace

void scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  DesignPage* page = as_page(data);
  // Numbers start at 1 and, being unsigned, wrap from 4294967295 to 0.
  const std::uint32_t number = ++page->last_request;
  // A wrapped number still waiting would be lost: fail it rather than leak it.
  if (auto old = page->requests.find(number); old != page->requests.end()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "closed");
    webkit_uri_scheme_request_finish_error(old->second, error);
    g_error_free(error);
    g_object_unref(old->second);
    page->requests.erase(old);
  }
  // The extra reference keeps the request alive after this handler returns. It is given back in
  // answer_asset, in the wrap case above or in the page's destructor.
  page->requests[number] = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  JsonBuilder* builder = json_builder_new();
  json_builder_begin_object(builder);
  json_builder_set_member_name(builder, "req");
  json_builder_add_int_value(builder, number);
  json_builder_set_member_name(builder, "uri");
  json_builder_add_string_value(builder, webkit_uri_scheme_request_get_uri(request));
  json_builder_end_object(builder);
  out().send_json('A', page->id, builder);
  g_object_unref(builder);
}

void connect_page_handlers(DesignPage* page) {
  webview::mark_damage(page);
  g_signal_connect(page->view, "load-changed", G_CALLBACK(loaded), page);
  g_signal_connect(page->view, "load-failed", G_CALLBACK(failed), page);
  g_signal_connect(page->view, "web-process-terminated", G_CALLBACK(terminated), page);
  g_signal_connect(page->view, "decide-policy", G_CALLBACK(policy), page);
  g_signal_connect(page->view, "permission-request", G_CALLBACK(refuse_permission), page);
  g_signal_connect(page->view, "context-menu", G_CALLBACK(no_menu), page);
  g_signal_connect(page->view, "show-option-menu", G_CALLBACK(no_option_menu), page);
  g_signal_connect(page->view, "script-dialog", G_CALLBACK(no_dialog), page);
  g_signal_connect(page->view, "mouse-target-changed", G_CALLBACK(pointer_target), page);
  // Returning null from "create" means that no new view is made for window.open().
  if (page->has_policy) g_signal_connect(page->view, "create", G_CALLBACK(no_window), page);
  g_signal_connect(page->web_context, "download-started", G_CALLBACK(download), page);
  // The name after the colons must equal the one create_page registers with the content manager,
  // or no message arrives.
  g_signal_connect(page->content_manager, "script-message-received::tessarinDesign", G_CALLBACK(message), page);
}

}  // namespace tessarin::design_webview
