// browser-webview: renders the tabs of the desktop application's built-in
// browser offscreen; the application drives it over standard input and
// output. `--profile /absolute/folder` keeps cookies and site data there.
#include "browser-webview/commands.hpp"

int main(int argc, char** argv) { return tessarin::browser_webview::run(argc, argv); }
