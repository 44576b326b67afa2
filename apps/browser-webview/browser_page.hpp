// One browser tab and the process-wide state that the handlers reach.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "webview/packet_writer.hpp"
#include "webview/pages.hpp"

namespace tessarin::browser_webview {

struct BrowserPage {
  std::uint32_t id = 0;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool frames = true;
  bool dirty = false;
  std::optional<std::string> error;  // of the last failed load or ended web process
  std::uint32_t width = 800;
  std::uint32_t height = 600;
  double scale = 1.0;  // also the view's zoom level
  WebKitOptionMenu* shown_menu = nullptr;  // held with a reference
  std::optional<std::string> link;         // under the last context menu

  BrowserPage() = default;
  BrowserPage(const BrowserPage&) = delete;
  BrowserPage& operator=(const BrowserPage&) = delete;
  ~BrowserPage();
  void release_menu();
};

struct BrowserApp {
  webview::PacketWriter writer{1, [] { gtk_main_quit(); }};
  WebKitWebContext* context = nullptr;
  int profile_lock = -1;
  bool shutting_down = false;
  webview::PageMap<BrowserPage> pages;
};

BrowserApp& app();
inline webview::PacketWriter& out() { return app().writer; }

// A plain http or https address with a host and no user information.
bool allowed(const char* address);

}  // namespace tessarin::browser_webview
