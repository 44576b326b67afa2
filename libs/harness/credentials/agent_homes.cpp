/*
 * Turns environment variables and user database entries into folder paths, and builds the Codex
 * sign-in command without starting it. For the Gemini home, the configured text first has its
 * leading tilde replaced, which may ask the user database, and is then joined to a base folder
 * made from HOME and the current folder. Each step there returns its failure at once, so a later
 * step works only on a value the earlier one accepted. The Claude lookup has no failure result and
 * falls back to a default folder instead.
 */
#include "harness/credentials/agent_homes.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/text/utf8.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/launch/search_path.hpp"

namespace tessarin::harness {

namespace claude {

std::filesystem::path credentials_dir(const std::map<std::string, std::string>& overrides,
                                      const env::Environment& env) {
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    if (auto it = overrides.find(name); it != overrides.end()) return it->second;
    return env.raw(name);
  };
  // The variable is chosen before its value is looked at: an empty CLAUDE_SECURESTORAGE_CONFIG_DIR
  // stops the search, so CLAUDE_CONFIG_DIR is not consulted and the default folder is used.
  auto found = lookup("CLAUDE_SECURESTORAGE_CONFIG_DIR");
  if (!found) found = lookup("CLAUDE_CONFIG_DIR");
  if (found && !found->empty()) return *found;
  return home_dir_or_dot(env) / ".claude";
}

}  // namespace claude

namespace antigravity_paths {

namespace {

constexpr const char* user_db_failed = "cannot resolve GEMINI_HOME through the user database; set an absolute path";
// The lookup buffer grows by doubling while it is at most this large.
constexpr std::size_t largest_buffer_before_doubling = 1048575;

HarnessResult<std::filesystem::path> protocol_fail(const char* text) {
  return harness_fail(HarnessError::protocol(text));
}

}  // namespace

HarnessResult<std::filesystem::path> user_home(std::optional<std::string_view> name) {
  std::string owned_name;
  if (name) {
    // The lookup takes a C string, which ends at the first NUL; without this check a name with a
    // NUL inside would be looked up by its first part alone.
    if (name->find('\0') != std::string_view::npos) return protocol_fail("invalid home name in GEMINI_HOME");
    owned_name = std::string(*name);
  }
  std::vector<char> buffer(4096);
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = name ? ::getpwnam_r(owned_name.c_str(), &entry, buffer.data(), buffer.size(), &found)
                  : ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. The buffer starts at 4096 bytes and can double eight
    // times to 1048576; ERANGE at that size falls through to the failure below.
    if (rc == ERANGE && buffer.size() <= largest_buffer_before_doubling) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A return code of 0 with a null result means that no such account exists, which is an error
    // here too.
    if (rc != 0 || found == nullptr) return protocol_fail(user_db_failed);
    break;
  }
  if (found->pw_name == nullptr || *found->pw_name == '\0' || found->pw_dir == nullptr || *found->pw_dir == '\0')
    return protocol_fail("user database returned an incomplete home entry");
  if (found->pw_dir[0] != '/') return protocol_fail("user database returned a non-absolute home directory");
  // The entry's strings point into the local buffer, so the folder is copied into a path before
  // returning.
  return std::filesystem::path(found->pw_dir);
}

HarnessResult<std::filesystem::path> expand_home(const std::filesystem::path& path,
                                                 const std::optional<std::string>& home) {
  if (path.empty()) return path;
  auto it = path.begin();
  // Only the first component is tested, so "~bob/x" gives "~bob", while "/a/~bob" starts with "/"
  // and is returned unchanged.
  const std::string first = it->native();
  if (first.empty() || first.front() != '~') return path;
  if (!text::is_valid_utf8(first)) return protocol_fail("cannot resolve a non-Unicode home name in GEMINI_HOME");
  std::filesystem::path out;
  if (first == "~") {
    if (!home || home->empty()) return protocol_fail("cannot resolve ~ in GEMINI_HOME; set an absolute path");
    out = *home;
  } else {
    auto other = user_home(std::string_view(first).substr(1));
    if (!other) return other;
    out = std::move(*other);
  }
  // The first component has been replaced, so joining resumes at the second: with home /home/u,
  // "~/a/b" becomes /home/u/a/b.
  for (++it; it != path.end(); ++it) out /= *it;
  return out;
}

HarnessResult<std::filesystem::path> gemini_home(const env::Environment& env) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return harness_fail(HarnessError::io(Error::os(ec.value()).context("reading the current folder failed")));
  const auto home_var = env.raw("HOME");
  // An absolute HOME replaces the current folder; a relative one lies below it.
  auto base = home_var ? cwd / *home_var : cwd;
  std::optional<std::string> tilde_home;
  if (home_var) {
    tilde_home = *home_var;
  } else {
    auto account = user_home(std::nullopt);
    if (!account) return account;
    tilde_home = account->native();
  }
  std::string configured = "~/.gemini";
  if (auto value = env.raw("GEMINI_HOME")) {
    if (value->empty())
      return protocol_fail("GEMINI_HOME is empty; unset it or set an absolute path before signing in");
    configured = std::move(*value);
  }
  auto expanded = expand_home(configured, tilde_home);
  if (!expanded) return expanded;
  // Joining an absolute path discards the base. With HOME=/home/u, the value "g" gives /home/u/g
  // and "/srv/g" stays /srv/g.
  auto result = base / *expanded;
  if (result.native().empty() || result.native().front() != '/')
    return protocol_fail("cannot resolve GEMINI_HOME to an absolute directory; set an absolute path");
  return result;
}

}  // namespace antigravity_paths

namespace codex {

HarnessResult<process::Command> login_command(const std::filesystem::path& home, const ResolveProgram& resolve,
                                              const env::Environment& env) {
  auto program = resolve();
  if (!program) return harness_fail(std::move(program.error()));
  process::Command command(program->string(), env);
  process::set_search_path(command, program->string(), env);
  command.arg("login");
  command.set_env("CODEX_HOME", home.string());
  return command;
}

}  // namespace codex

}  // namespace tessarin::harness
