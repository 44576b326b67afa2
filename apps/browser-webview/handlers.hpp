// The signal handlers of a tab; each receives its page record.
#pragma once

#include "browser-webview/browser_page.hpp"

namespace tessarin::browser_webview {

void connect_page_handlers(BrowserPage* page);

// Sends the tab's navigation state ("S").
void send_state(const BrowserPage& page);

}  // namespace tessarin::browser_webview
