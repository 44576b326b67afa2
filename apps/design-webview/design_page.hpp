// One design page and the process-wide state that the handlers reach.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "webview/packet_writer.hpp"
#include "webview/pages.hpp"

namespace tessarin::design_webview {

struct DesignPage {
  std::uint32_t id = 0;
  std::string prefix;  // "tessarin-design://<chat>/": every document of the page lies below
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  bool frames = false;
  bool dirty = false;
  bool started = false;
  bool load_failed = false;
  std::uint32_t width = 800;
  std::uint32_t height = 600;
  double scale = 1.0;
  double zoom = 1.0;
  // Scheme requests waiting for their `asset` answer, each holding a reference.
  std::map<std::uint32_t, WebKitURISchemeRequest*> requests;
  std::uint32_t last_request = 0;
  std::optional<std::string> last_cursor;
  bool has_policy = false;
  bool unsafe = false;  // the policy cannot be enforced: nothing is ever loaded
  std::string page_address;

  DesignPage() = default;
  DesignPage(const DesignPage&) = delete;
  DesignPage& operator=(const DesignPage&) = delete;
  ~DesignPage();
};

// What an asynchronous operation needs when it completes; the page may be
// gone by then, so packets go by id.
struct ReplyTicket {
  std::uint32_t page_id = 0;
  std::uint32_t token = 0;
  std::string path;  // a file to delete on completion, or empty
};

struct DesignApp {
  webview::PacketWriter writer{1, [] { gtk_main_quit(); }};
  webview::PageMap<DesignPage> pages;
};

DesignApp& app();
inline webview::PacketWriter& out() { return app().writer; }

}  // namespace tessarin::design_webview
