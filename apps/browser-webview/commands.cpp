/*
 * Runs the browser process: `run` opens the web context, announces readiness and enters the GTK
 * main loop, where a command pipe feeds `dispatch` and a timer calls `render_frames`. `dispatch`
 * handles shutdown itself and routes the rest to `create_page` or `page_command`. Results go back
 * as packets through `out()`, some of them later from asynchronous callbacks. The state lives in
 * the single `BrowserApp`, and everything that uses the web context has to be gone before `run`
 * releases it.
 */
#include "browser-webview/commands.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "browser-webview/browser_im.hpp"
#include "browser-webview/handlers.hpp"
#include "browser-webview/profile.hpp"
#include "webview/input_events.hpp"
#include "webview/pages.hpp"
#include "webview/process.hpp"

namespace tessarin::browser_webview {

// Built on the first call and kept until the process exits; `out()` reaches its writer the same
// way.
BrowserApp& app() {
  static BrowserApp the_app;
  return the_app;
}

bool allowed(const char* address) {
  if (address == nullptr) return false;
  GUri* uri = g_uri_parse(address, G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  // GLib returns the scheme in lower case, so an address typed with "HTTPS" passes the exact
  // comparison.
  const char* scheme = g_uri_get_scheme(uri);
  const bool ok = (g_strcmp0(scheme, "http") == 0 || g_strcmp0(scheme, "https") == 0) &&
                  g_uri_get_host(uri) != nullptr && g_uri_get_userinfo(uri) == nullptr;
  g_uri_unref(uri);
  return ok;
}

// May be called at any time, since it does nothing without a menu. Clearing the pointer keeps a
// second call from dropping the reference twice.
void BrowserPage::release_menu() {
  if (shown_menu == nullptr) return;
  webkit_option_menu_close(shown_menu);
  g_object_unref(shown_menu);
  shown_menu = nullptr;
}

// The menu is closed while its view still exists. Handlers are then disconnected by their data
// pointer, because destroying the window can emit signals that would reach a half-destroyed page.
// The view has no separate release: it is a child of the window and goes with it.
BrowserPage::~BrowserPage() {
  release_menu();
  if (view) g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  if (window) {
    g_signal_handlers_disconnect_matched(window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gtk_widget_destroy(window);
  }
}

namespace {

// Evaluations that answer after their page may have gone carry its id.
struct EvalTicket {
  std::uint32_t page_id;
};

// Text fields keep their selection outside `getSelection()`, so a numeric `selectionStart` selects
// the slice branch. The password test comes first and yields an empty string.
constexpr const char* copy_script =
    "(()=>{let e=document.activeElement;return e&&e.type==='password'?'':e&&typeof e.selectionStart==='number'?"
    "e.value.slice(e.selectionStart,e.selectionEnd):String(getSelection())})()";
// Reads the selection before deleting it, and deletes nothing when it is empty, which includes a
// password field.
constexpr const char* cut_script =
    "(()=>{let e=document.activeElement;let s=e&&e.type==='password'?'':e&&typeof e.selectionStart==='number'?"
    "e.value.slice(e.selectionStart,e.selectionEnd):String(getSelection());if(s)document.execCommand('delete');"
    "return s})()";

// Takes ownership of the ticket at once, so it is freed on the early return too. A failed
// evaluation sends no packet, unlike in `evaluated`.
void copied(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalTicket> ticket(static_cast<EvalTicket*>(data));
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (value == nullptr) return;
  gchar* text = jsc_value_to_string(value);
  out().send('C', ticket->page_id, text ? text : "");
  g_free(text);
  g_object_unref(value);
}

// Answers in every case: a failed script, or a result without a JSON form, is reported as "null",
// so whoever asked is not left without a reply.
void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalTicket> ticket(static_cast<EvalTicket*>(data));
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  gchar* json = value ? jsc_value_to_json(value, 0) : nullptr;
  out().send('J', ticket->page_id, json ? json : "null");
  g_free(json);
  if (value) g_object_unref(value);
}

// The ticket passes to `done`, which has to delete it. It carries the id and not the page, because
// the page can be closed before the answer arrives.
void evaluate(BrowserPage& page, const char* script, GAsyncReadyCallback done) {
  webkit_web_view_evaluate_javascript(page.view, script, -1, nullptr, nullptr, nullptr, done,
                                      new EvalTicket{page.id});
}

// The handlers keep the raw page pointer, which stays valid because the record is on the heap and
// moving the `unique_ptr` does not move it. The window is shown last, once the view, its input
// method and its handlers are in place.
std::unique_ptr<BrowserPage> create_page(std::uint32_t id, const webview::Command&) {
  auto page = std::make_unique<BrowserPage>();
  page->id = id;
  page->window = gtk_offscreen_window_new();
  page->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(app().context));
  BrowserIM* im = browser_im_new(id);
  webkit_web_view_set_input_method_context(page->view, WEBKIT_INPUT_METHOD_CONTEXT(im));
  // The view holds its own reference by now, and `im_of` later gets the context back from there.
  g_object_unref(im);
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(page->view), FALSE);
  gtk_container_add(GTK_CONTAINER(page->window), GTK_WIDGET(page->view));
  gtk_window_set_default_size(GTK_WINDOW(page->window), static_cast<gint>(page->width),
                              static_cast<gint>(page->height));
  connect_page_handlers(page.get());
  gtk_widget_show_all(page->window);
  return page;
}

// Width and height are view pixels and `scale` is applied as zoom: 1600 wide at scale 2 lays the
// page out 800 CSS pixels wide. A command that changes nothing returns early and causes no new
// layout or frame.
void resize(BrowserPage& page, const webview::Command& command) {
  const auto width = static_cast<std::uint32_t>(command.clamped("width", 1, 8192));
  const auto height = static_cast<std::uint32_t>(command.clamped("height", 1, 8192));
  const double scale = command.clamped("scale", 0.5, 4.0);
  if (width == page.width && height == page.height && scale == page.scale) return;
  page.width = width;
  page.height = height;
  page.scale = scale;
  webkit_web_view_set_zoom_level(page.view, scale);
  gtk_window_set_default_size(GTK_WINDOW(page.window), static_cast<gint>(width), static_cast<gint>(height));
  gtk_widget_set_size_request(GTK_WIDGET(page.view), static_cast<gint>(width), static_cast<gint>(height));
  gtk_widget_queue_resize(page.window);
  page.dirty = true;
}

// "option:<n>": digits up to the first other character, none reading as 0.
guint option_number(const std::string& cmd) {
  guint number = 0;
  // Index 7 is the first character after "option:". For "option:12" the number goes from 1 to 1 *
  // 10 + 2 = 12.
  for (std::size_t i = 7; i < cmd.size() && cmd[i] >= '0' && cmd[i] <= '9'; ++i)
    number = number * 10 + static_cast<guint>(cmd[i] - '0');
  return number;
}

// The cast holds because `create_page` installs a `BrowserIM` in each view.
BrowserIM* im_of(BrowserPage& page) {
  return BROWSER_IM(webkit_web_view_get_input_method_context(page.view));
}

void page_command(BrowserPage& page, const std::string& cmd, const webview::Command& command) {
  WebKitWebView* view = page.view;
  if (cmd == "close") {
    // Erasing destroys `page` itself, so neither it nor `view` may be used after this line.
    app().pages.erase(page.id);
  } else if (cmd == "load") {
    const std::string url = command.string("url");
    // A refused address is dropped without a reply.
    if (allowed(url.c_str())) webkit_web_view_load_uri(view, url.c_str());
  } else if (cmd == "dismiss-menu") {
    page.release_menu();
  } else if (cmd.starts_with("option:")) {
    if (page.shown_menu == nullptr) return;
    const guint number = option_number(cmd);
    // The number comes from the command and may not fit the menu. One past the end activates
    // nothing, but the menu is still closed below.
    if (number < webkit_option_menu_get_n_items(page.shown_menu))
      webkit_option_menu_activate_item(page.shown_menu, number);
    page.release_menu();
  } else if (cmd == "open-link") {
    // The link was stored by the last context menu. It is tested again here, because "Copy link
    // address" is offered for addresses that may not be opened.
    if (page.link && allowed(page.link->c_str())) out().send('N', page.id, *page.link);
  } else if (cmd == "copy-link") {
    if (page.link) out().send('C', page.id, *page.link);
  } else if (cmd == "select-all") {
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
  } else if (cmd == "reload") {
    webkit_web_view_reload(view);
  } else if (cmd == "commit") {
    browser_im_commit(im_of(page), command.string("text"));
  } else if (cmd == "preedit") {
    browser_im_preedit(im_of(page), command.string("text"));
  } else if (cmd == "unmark") {
    browser_im_unmark(im_of(page));
  } else if (cmd == "text") {
    webkit_web_view_execute_editing_command_with_argument(view, "InsertText", command.string("text").c_str());
  } else if (cmd == "copy" || cmd == "cut") {
    evaluate(page, cmd == "cut" ? cut_script : copy_script, copied);
  } else if (cmd == "back") {
    webkit_web_view_go_back(view);
  } else if (cmd == "forward") {
    webkit_web_view_go_forward(view);
  } else if (cmd == "resize") {
    resize(page, command);
  } else if (cmd == "visible") {
    page.frames = command.flag("value");
    if (page.frames) {
      gtk_widget_show(page.window);
      // Marks the page as changed, so a page shown again gets a new frame even if its content
      // stayed the same.
      page.dirty = true;
    } else {
      gtk_widget_hide(page.window);
    }
  } else if (cmd == "eval") {
    const std::string script = command.string("script");
    evaluate(page, script.c_str(), evaluated);
  } else if (auto kind = webview::input_kind(cmd); kind && *kind != webview::InputKind::key_up) {
    webview::deliver_input(GTK_WIDGET(view), *kind, command, page.scale);
  } else {
    // Every other name, key_up among them, is a key release.
    webview::deliver_input(GTK_WIDGET(view), webview::InputKind::key_up, command, page.scale);
  }
}

// The cookies themselves are not used. The arrival of the answer is what ends the main loop, and
// the list still has to be freed.
void shutdown_ready(GObject* source, GAsyncResult* result, gpointer) {
  GList* cookies = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
  g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  gtk_main_quit();
}

}  // namespace

void begin_shutdown() {
  BrowserApp& a = app();
  if (a.shutting_down) return;
  // Set before the tabs close, since the main loop keeps running until the cookie store answers
  // and commands may still come in. It also makes a second request, such as end of input after a
  // "shutdown" command, do nothing.
  a.shutting_down = true;
  a.pages.clear();
  // The cookie store answers only after what it was given before is written,
  // so the answer is the moment the profile is safe to leave.
  WebKitCookieManager* cookies =
      webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(a.context));
  webkit_cookie_manager_get_cookies(cookies, "http://127.0.0.1/", nullptr, shutdown_ready, nullptr);
}

void dispatch(const webview::Command& command) {
  BrowserApp& a = app();
  if (a.shutting_down) return;
  // Handled ahead of the routing because it concerns the whole process and not one tab.
  if (command.string("cmd") == "shutdown") {
    begin_shutdown();
    return;
  }
  webview::route_command(a.pages, command, create_page, page_command);
}

void render_frames() { webview::send_frames(app().pages, out()); }

int run(int argc, char** argv) {
  webview::prepare_process();
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("Could not connect WebKitGTK to the display.\n", stderr);
    return 1;
  }
  // Read after `gtk_init_check`, which removes the options GTK recognises from `argv` and lowers
  // `argc`.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opened = open_context(args);
  if (!opened) {
    // Page id 0 marks a packet that belongs to the process and to no tab.
    out().send('E', 0, opened.error());
    return 1;
  }
  BrowserApp& a = app();
  a.context = opened->context;
  a.profile_lock = opened->lock_fd;
  g_signal_connect(a.context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     webkit_download_cancel(download);
                   }),
                   nullptr);
  out().send('R', 0, "");
  {
    // The inner block ends the pipe and the timer before the pages are cleared, so neither can
    // reach a page or the context during the teardown.
    webview::CommandPipe pipe(webview::browser_record_limit,
                              {.command = dispatch, .end_of_input = begin_shutdown,
                               .over_limit = [] { gtk_main_quit(); }});
    webview::FrameTimer timer(render_frames);
    // A writer that failed earlier has already called `gtk_main_quit`, which cannot stop a loop
    // that has not started; entering it now would wait for a quit that is already spent.
    if (!out().failed()) gtk_main();
  }
  // Already empty after `begin_shutdown`, but not when the loop ended through a failed writer or
  // an oversized record. The views have to go before the context they were created with.
  a.pages.clear();
  g_object_unref(a.context);
  a.context = nullptr;
  // Closing the descriptor gives up the profile lock, so it comes after the context has been
  // released.
  if (a.profile_lock >= 0) ::close(a.profile_lock);
  return 0;
}

}  // namespace tessarin::browser_webview
