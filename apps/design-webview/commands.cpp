/*
 * Runs the design-page process: `run` announces readiness, then the main loop feeds commands from
 * a pipe to `dispatch`, which routes them to `create_page` or `page_command`, while a timer sends
 * frames. The pages live in the single `DesignApp`. End of input, an oversized record or a failed
 * writer ends the loop, after which the remaining pages are closed.
 */
#include "design-webview/commands.hpp"

#include <algorithm>
#include <string>

#include "design-webview/address_rules.hpp"
#include "design-webview/operations.hpp"
#include "design-webview/page_setup.hpp"
#include "webview/input_events.hpp"
#include "webview/pages.hpp"
#include "webview/process.hpp"

namespace tessarin::design_webview {

DesignApp& app() {
  static DesignApp the_app;
  return the_app;
}

namespace {

// With a policy, just the policy's page itself may be loaded, with an optional "#" or "?" part;
// without one, any address under the page's prefix. Refused loads are dropped without a reply, as
// are all loads once `unsafe` is set.
void load(DesignPage& page, const webview::Command& command) {
  if (page.unsafe) return;
  const std::string url = command.string("url");
  const bool may = page.has_policy ? page_itself(page.page_address, url) : has_prefix(url, page.prefix);
  if (may) webkit_web_view_load_uri(page.view, url.c_str());
}

void resize(DesignPage& page, const webview::Command& command) {
  page.width = static_cast<std::uint32_t>(command.clamped("width", 1, 8192));
  page.height = static_cast<std::uint32_t>(command.clamped("height", 1, 8192));
  page.scale = command.clamped("scale", 0.5, 4.0);
  page.zoom = command.clamped("zoom", 0.05, 4.0);
  const auto w = static_cast<gint>(page.width);
  const auto h = static_cast<gint>(page.height);
  // The user's zoom and the display scale are separate values that multiply: zoom 0.5 at scale 2
  // gives a level of 1.0.
  webkit_web_view_set_zoom_level(page.view, page.zoom * page.scale);
  gtk_window_set_default_size(GTK_WINDOW(page.window), w, h);
  gtk_widget_set_size_request(GTK_WIDGET(page.view), w, h);
  // The default size counts only until the window is first shown; a window already on display
  // needs this call to change.
  gtk_window_resize(GTK_WINDOW(page.window), w, h);
  gtk_widget_queue_resize(page.window);
  page.dirty = true;
}

// Two independent flags: "render" shows or hides the window, while "frames" is only stored in the
// page. A page can thus be kept rendering with "frames" off.
void visible(DesignPage& page, const webview::Command& command) {
  page.frames = command.flag("frames");
  if (command.flag("render")) {
    gtk_widget_show(page.window);
    page.dirty = true;
  } else {
    gtk_widget_hide(page.window);
  }
}

// Command names that match no branch and are no input kind are ignored.
void page_command(DesignPage& page, const std::string& cmd, const webview::Command& command) {
  if (cmd == "close") {
    // Destroys `page`, so nothing may use it after this line.
    app().pages.erase(page.id);
  } else if (cmd == "load") {
    load(page, command);
  } else if (cmd == "reload") {
    if (!page.unsafe) webkit_web_view_reload(page.view);
  } else if (cmd == "kill") {
    webkit_web_view_terminate_web_process(page.view);
  } else if (cmd == "asset") {
    answer_asset(page, command);
  } else if (cmd == "resize") {
    resize(page, command);
  } else if (cmd == "visible") {
    visible(page, command);
  } else if (cmd == "eval") {
    evaluate(page, command);
  } else if (cmd == "snapshot") {
    snapshot(page, command);
  } else if (cmd == "pdf") {
    print_pdf(page, command);
  } else if (cmd == "text") {
    webkit_web_view_execute_editing_command_with_argument(page.view, "InsertText", command.string("text").c_str());
  } else if (cmd == "copy" || cmd == "cut") {
    copy_selection(page, cmd == "cut");
  } else if (auto kind = webview::input_kind(cmd)) {
    // Before the view has a window there is nothing to deliver to.
    if (gtk_widget_get_window(GTK_WIDGET(page.view)) != nullptr)
      webview::deliver_input(GTK_WIDGET(page.view), *kind, command, page.scale);
  }
}

}  // namespace

void dispatch(const webview::Command& command) { webview::route_command(app().pages, command, create_page, page_command); }

void render_frames() { webview::send_frames(app().pages, out()); }

int run(int argc, char** argv) {
  webview::prepare_process();
  if (!gtk_init_check(&argc, &argv)) {
    out().send('E', 0, "Couldn\u2019t connect WebKitGTK to the display.");
    return 1;
  }
  out().send('R', 0, "");
  {
    webview::CommandPipe pipe(webview::design_record_limit,
                              {.command = dispatch, .end_of_input = [] { gtk_main_quit(); },
                               .over_limit = [] { gtk_main_quit(); }});
    webview::FrameTimer timer(render_frames);
    // If sending the ready packet already failed, the quit call came before the loop existed and
    // could not end it, so the loop is not entered.
    if (!out().failed()) gtk_main();
  }
  // Runs after the pipe and the timer are gone, so no command or frame can reach a page while it
  // is being destroyed.
  app().pages.clear();
  return 0;
}

}  // namespace tessarin::design_webview
