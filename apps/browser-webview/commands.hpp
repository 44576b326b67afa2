#pragma once

#include "webview/members.hpp"

namespace tessarin::browser_webview {

// Carries out one command record. After the shutdown has begun every
// command is ignored.
void dispatch(const webview::Command& command);

// Starts the shutdown once: closes every tab and waits for the cookie store
// to answer before the main loop ends, so what it holds is on disk.
void begin_shutdown();

void render_frames();

int run(int argc, char** argv);

}  // namespace tessarin::browser_webview
