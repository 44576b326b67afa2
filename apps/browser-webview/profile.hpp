// The browser's web context: ephemeral without arguments, or kept in a
// profile folder given as `--profile /absolute/path`, of which one process
// at a time is the owner.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

namespace tessarin::browser_webview {

struct BrowserContext {
  WebKitWebContext* context = nullptr;  // owned by the caller
  int lock_fd = -1;                     // held until the process exits; -1 without a profile
};

// The text is the "E" packet's, sent before the process exits with 1.
std::expected<BrowserContext, std::string> open_context(const std::vector<std::string>& args);

// Makes the folder (0700, with its parents) and proves that it is writable.
bool storage_directory(const std::string& path);

}  // namespace tessarin::browser_webview
