// The commands that answer later (evaluations, snapshots, PDF, copy and
// cut) and the `asset` answers to scheme requests.
#pragma once

#include "design-webview/design_page.hpp"
#include "webview/members.hpp"

namespace tessarin::design_webview {

void answer_asset(DesignPage& page, const webview::Command& command);
void evaluate(DesignPage& page, const webview::Command& command);
void snapshot(DesignPage& page, const webview::Command& command);
void print_pdf(DesignPage& page, const webview::Command& command);
void copy_selection(DesignPage& page, bool cut);

}  // namespace tessarin::design_webview
