// The signal handlers of a design page; each receives its page record.
#pragma once

#include <webkit2/webkit2.h>

#include "design-webview/design_page.hpp"

namespace tessarin::design_webview {

void connect_page_handlers(DesignPage* page);

// Scheme requests of the page's context (registered at creation).
void scheme_request(WebKitURISchemeRequest* request, gpointer page);

}  // namespace tessarin::design_webview
