// BrowserIM: the input-method context of a tab. The platform input method
// runs in the parent, so this context reports focus, caret and surrounding
// text as "I" packets and turns the parent's preedit, commit and unmark
// into the signals WebKit expects. Key events are never consumed.
#pragma once

#include <cstdint>
#include <string>

#include <webkit2/webkit2.h>

G_BEGIN_DECLS

#define BROWSER_TYPE_IM (browser_im_get_type())
G_DECLARE_FINAL_TYPE(BrowserIM, browser_im, BROWSER, IM, WebKitInputMethodContext)

G_END_DECLS

namespace tessarin::browser_webview {

// A new context for the tab `page_id`; the caller owns the reference.
BrowserIM* browser_im_new(std::uint32_t page_id);

void browser_im_preedit(BrowserIM* im, const std::string& text);
void browser_im_commit(BrowserIM* im, const std::string& text);
void browser_im_unmark(BrowserIM* im);

}  // namespace tessarin::browser_webview
