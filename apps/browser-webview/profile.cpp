/*
 * Builds the web context, either in memory or on a profile folder. For a folder, `open_context`
 * first proves it writable, then takes an exclusive lock, and only then prepares the data, cache
 * and cookie storage, so two processes never set up the same profile. The lock descriptor is
 * handed to the caller on success and closed on each failure.
 */
#include "browser-webview/profile.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <unistd.h>

namespace tessarin::browser_webview {

namespace {

std::string in(const std::string& folder, const char* name) {
  gchar* path = g_build_filename(folder.c_str(), name, nullptr);
  std::string out(path);
  g_free(path);
  return out;
}

}  // namespace

bool storage_directory(const std::string& path) {
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0) return false;
  // `g_mkstemp_full` writes the chosen name over the X's in place, so the same string names the
  // file to remove afterwards.
  std::string probe = in(path, ".write-test-XXXXXX");
  const int fd = g_mkstemp_full(probe.data(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

std::expected<BrowserContext, std::string> open_context(const std::vector<std::string>& args) {
  BrowserContext opened;
  if (args.empty()) {
    opened.context = webkit_web_context_new_ephemeral();
    return opened;
  }
  if (args.size() != 2 || args[0] != "--profile" || !g_path_is_absolute(args[1].c_str()))
    return std::unexpected("Browser profile requires an absolute storage directory");
  const std::string& folder = args[1];
  if (!storage_directory(folder)) return std::unexpected("Could not create or write the browser profile directory");

  // The lock belongs to the open descriptor and not to the file's existence, so a "profile.lock"
  // left by an ended process does not block the next one. `O_CLOEXEC` keeps programs started from
  // here from inheriting the descriptor and holding the lock longer.
  const int lock = ::open(in(folder, "profile.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // `LOCK_NB` makes a busy profile fail at once instead of waiting for its owner.
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (lock >= 0) ::close(lock);
    return std::unexpected(
        "Browser profile is in use by another process or cannot be locked. Close the other Tessarin instance and "
        "reopen this tab.");
  }
  const std::string data = in(folder, "data");
  const std::string cache = in(folder, "cache");
  const std::string cookies = in(folder, "cookies.sqlite");
  // Once the lock is held, failures have to return through this helper, or the descriptor would
  // stay open.
  auto profile_error = [lock](int error) {
    ::close(lock);
    return std::unexpected(std::string("Could not open browser profile: ") + g_strerror(error));
  };
  for (const std::string& path : {folder, data, cache}) {
    // Reset so that an old value is not reported as the cause; if the call fails without setting
    // one, `EACCES` stands in.
    errno = 0;
    if (!storage_directory(path)) return profile_error(errno ? errno : EACCES);
  }
  // Creates the cookie file with owner-only access before WebKit opens it, and reports a failure
  // while that is still possible.
  const int cookie_fd = ::open(cookies.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (cookie_fd < 0) return profile_error(errno);
  ::close(cookie_fd);

  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
      nullptr));
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  opened.context = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager.
  g_object_unref(manager);
  opened.lock_fd = lock;
  return opened;
}

}  // namespace tessarin::browser_webview
