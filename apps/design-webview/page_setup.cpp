/*
 * Builds a design page around its own web context, content manager, view and offscreen window, and
 * takes all of it down again in the destructor. Context and scripts come before the view, which
 * receives both at construction; settings and handlers follow before the page is returned. WebKit
 * holds the record's address as callback data, so the record lives on the heap and is not copied.
 * Teardown answers waiting requests, then disconnects the handlers, then releases the objects.
 */
#include "design-webview/page_setup.hpp"

#include "design-webview/address_rules.hpp"
#include "design-webview/handlers.hpp"
#include "design-webview/hardening.hpp"

namespace tessarin::design_webview {

namespace {

// A null world means the page's own one. Document start puts the script ahead of the page's
// scripts, and the manager keeps its own reference, so ours is dropped.
void add_script(WebKitUserContentManager* manager, const std::string& source, const char* world,
                WebKitUserContentInjectedFrames frames) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                               world, nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                     nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

std::unique_ptr<DesignPage> create_page(std::uint32_t id, const webview::Command& command) {
  auto page = std::make_unique<DesignPage>();
  page->id = id;
  JsonObject* policy = command.object_member("policy");
  page->has_policy = policy != nullptr;
  page->prefix = std::string(design_scheme) + "://" + command.string("chat") + "/";
  if (policy) page->page_address = webview::member_string(policy, "page");

  // An ephemeral context keeps its website data in memory, so nothing persists between pages.
  page->web_context = webkit_web_context_new_ephemeral();
  // The sandbox has to be chosen before the context starts its first web process, thus before the
  // view exists.
  if (page->has_policy) webkit_web_context_set_sandbox_enabled(page->web_context, TRUE);
  // The raw pointer stays valid when the unique_ptr is returned, because moving it does not move
  // the record.
  webkit_web_context_register_uri_scheme(page->web_context, design_scheme.data(), scheme_request, page.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(page->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, design_scheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, design_scheme.data());

  page->content_manager = webkit_user_content_manager_new();
  if (policy) {
    // The policy's scripts are added first so that they run before the bridge and relay. This one
    // enters every frame, as each frame has its own globals.
    add_script(page->content_manager, webview::member_string(policy, "pageScript"), nullptr,
               WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    add_script(page->content_manager, webview::member_string(policy, "worldScript"), script_world,
               WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  }
  add_script(page->content_manager, command.string("bridge"), script_world, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  add_script(page->content_manager, command.string("relay"), nullptr, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  // Registered for this world alone, so the page's own scripts do not find the message handler;
  // they share the DOM with this world but not its objects.
  webkit_user_content_manager_register_script_message_handler_in_world(page->content_manager, "tessarinDesign",
                                                                       script_world);

  page->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page->web_context,
                                            "user-content-manager", page->content_manager, nullptr));
  // A new widget has a floating reference. Sinking it gives the record a reference of its own,
  // which keeps the view valid after the window is destroyed.
  g_object_ref_sink(page->view);
  WebKitSettings* settings = webkit_web_view_get_settings(page->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  if (page->has_policy) {
    if (auto failed_item = harden_settings(settings, required_features())) {
      // The page is still built and returned, so later commands find it; this flag marks that it
      // must not load.
      page->unsafe = true;
      const std::string text = "This WebKitGTK can\u2019t run pages safely: " + *failed_item + ".";
      out().send('E', id, text);
    }
  }

  page->window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(page->window), GTK_WIDGET(page->view));
  gtk_window_set_default_size(GTK_WINDOW(page->window), static_cast<gint>(page->width),
                              static_cast<gint>(page->height));
  // has_policy must be set by now, since it decides which handlers are connected.
  connect_page_handlers(page.get());
  gtk_widget_show(GTK_WIDGET(page->view));
  gtk_widget_realize(page->window);
  return page;
}

DesignPage::~DesignPage() {
  // WebKit still waits for these requests, so each one is finished with an error before its
  // reference is dropped.
  for (auto& [number, request] : requests) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "closed");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_object_unref(request);
  }
  requests.clear();
  // Matching on the data pointer removes every handler that would otherwise be called with a
  // destroyed record. The null checks allow for a page that was only partly built.
  if (view) g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  if (window) g_signal_handlers_disconnect_matched(window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  if (content_manager)
    g_signal_handlers_disconnect_matched(content_manager, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  if (web_context)
    g_signal_handlers_disconnect_matched(web_context, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  // A locked-down page's process goes with it, silently: its handlers are gone.
  if (has_policy && view) webkit_web_view_terminate_web_process(view);
  // Destroying the window drops the container's hold on the view; the record's own reference goes
  // after it.
  if (window) gtk_widget_destroy(window);
  if (view) g_object_unref(view);
  if (content_manager) g_object_unref(content_manager);
  if (web_context) g_object_unref(web_context);
}

}  // namespace tessarin::design_webview
