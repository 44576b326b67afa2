#pragma once

#include "webview/members.hpp"

namespace tessarin::design_webview {

// Carries out one command record; commands for a page that does not exist
// and unknown command names do nothing.
void dispatch(const webview::Command& command);

// The frame timer's work: a frame for every shown, damaged page.
void render_frames();

// The program: start-up, the main loop, the exit status.
int run(int argc, char** argv);

}  // namespace tessarin::design_webview
