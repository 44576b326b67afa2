// design-webview: renders design pages offscreen for the desktop
// application, which drives it over standard input and output.
#include "design-webview/commands.hpp"

int main(int argc, char** argv) { return tessarin::design_webview::run(argc, argv); }
