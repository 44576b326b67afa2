/*
 * Looks variables up either in the process's environment at the moment of the call or in a private
 * map, as a flag set at construction decides. The filtering readers go through the raw lookup and
 * only narrow its answer. A rejected value therefore looks the same to a caller as an unset one.
 */
#include "base/env/environment.hpp"

#include <cstdlib>

#include "base/text/utf8.hpp"

extern char** environ;

namespace tessarin::env {

Environment Environment::from_process() { return Environment{}; }

Environment Environment::from(std::map<std::string, std::string> vars) {
  Environment env;
  env.from_process_ = false;
  for (auto& [k, v] : vars) env.vars_.emplace(k, std::move(v));
  return env;
}

std::optional<std::string> Environment::raw(std::string_view name) const {
  if (from_process_) {
    // getenv needs a terminating NUL, which a string_view does not promise, hence the temporary
    // string.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Environment::text(std::string_view name) const {
  auto v = raw(name);
  if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> Environment::non_empty(std::string_view name) const {
  auto v = raw(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::vector<std::pair<std::string, std::string>> Environment::entries() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!from_process_) {
    out.assign(vars_.begin(), vars_.end());
    return out;
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first "=", so "A=b=c" gives "A" and "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

}  // namespace tessarin::env
