/*
 * Gives scope lists one canonical form and one readable text.
 */
#include "remote/scopes.hpp"

#include <algorithm>

#include "base/json/codec.hpp"

namespace tessarin::remote {

std::vector<RemoteScope> normalize_scopes(std::vector<RemoteScope> scopes) {
  // std::unique drops only neighbouring repeats, so sorting comes first: scopes numbered 2, 0, 2
  // become 0, 2.
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  return scopes;
}

std::string scope_names(const std::vector<RemoteScope>& scopes) {
  std::string out;
  for (RemoteScope s : normalize_scopes(scopes)) {
    if (!out.empty()) out += ", ";
    out += json::to_value(s).as_string();
  }
  return out;
}

}  // namespace tessarin::remote
