/*
 * Checks the declarations' handles against each other and turns them into one open order. The
 * ordering runs in three passes: a map from handle type to provider, then a list of providers for
 * each service, then a repeated scan that places one service at a time. What cannot be placed is
 * reported as a named cycle. The scope checks work apart from that, at the moment a step touches a
 * handle, and they throw where the ordering returns an error.
 */
#include "engine/graph/service_order.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include <boost/core/demangle.hpp>

namespace tessarin::engine::graph {

namespace {

bool names(const std::vector<Handle>& list, const Handle& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

std::string ticked(std::string_view name) { return "`" + std::string(name) + "`"; }

}  // namespace

// The longer prefix goes first: cutting "tessarin::" first would leave "engine::" behind. The
// search repeats so that names inside template arguments are shortened too.
std::string handle_name(const std::type_info& type) {
  auto name = boost::core::demangle(type.name());
  for (std::string_view prefix : {"tessarin::engine::", "tessarin::"})
    for (auto at = name.find(prefix); at != std::string::npos; at = name.find(prefix, at))
      name.erase(at, prefix.size());
  return name;
}

void ServiceScope::check_reads(const Handle& key) const {
  // A service may read back what it provides, so its stop step can reach the object its open step
  // made.
  bool declared = names(decl_.needs, key) || names(decl_.provides, key);
  // Method needs may come from services that open later, so an open step that reads one is
  // refused.
  if (step_ == Step::Methods || step_ == Step::Serve) declared = declared || names(decl_.method_needs, key);
  if (!declared)
    throw UndeclaredHandle("service " + ticked(decl_.name) + " reads " + ticked(key.name) +
                           " without declaring it");
}

void ServiceScope::check_writes(const Handle& key) const {
  if (step_ != Step::Open || !names(decl_.provides, key))
    throw UndeclaredHandle("service " + ticked(decl_.name) + " provides " + ticked(key.name) +
                           " without declaring it");
}

Result<std::vector<std::size_t>> open_order(std::span<const ServiceDecl> decls, std::span<const Handle> given) {
  // Who provides each handle; the start-up's handles have no provider.
  std::map<std::type_index, std::optional<std::size_t>> provider;
  for (const auto& g : given) provider.emplace(g.type, std::nullopt);
  for (std::size_t i = 0; i < decls.size(); ++i)
    for (const auto& p : decls[i].provides) {
      // A failed emplace leaves the first entry in place, so `it` names the earlier provider. This
      // also catches one service listing the same handle twice.
      auto [it, fresh] = provider.emplace(p.type, i);
      if (!fresh) {
        auto by = it->second ? "service " + ticked(decls[*it->second].name) : std::string("the start-up");
        return fail(ticked(p.name) + " is provided by both " + by + " and service " + ticked(decls[i].name));
      }
    }

  // Every service's providers among the others.
  std::vector<std::vector<std::size_t>> after(decls.size());
  for (std::size_t i = 0; i < decls.size(); ++i) {
    auto check = [&](const Handle& need, bool orders) -> Result<void> {
      auto it = provider.find(need.type);
      if (it == provider.end())
        return fail("service " + ticked(decls[i].name) + " needs " + ticked(need.name) +
                    ", which no service provides");
      // Start-up handles add no edge because they exist before any service. A service's own handle
      // adds none either, since waiting for itself would keep it unplaced for good.
      if (orders && it->second && *it->second != i) after[i].push_back(*it->second);
      return {};
    };
    for (const auto& n : decls[i].needs)
      if (auto r = check(n, true); !r) return std::unexpected(r.error());
    for (const auto& n : decls[i].method_needs)
      if (auto r = check(n, false); !r) return std::unexpected(r.error());
  }

  // The first service in list order whose providers have all opened, again
  // and again.
  std::vector<std::size_t> order;
  std::vector<bool> placed(decls.size(), false);
  while (order.size() < decls.size()) {
    std::optional<std::size_t> next;
    // Each round scans from the front again. With the list A, B, C where A needs C, the rounds
    // place B, then C, then A.
    for (std::size_t i = 0; i < decls.size() && !next; ++i)
      if (!placed[i] && std::all_of(after[i].begin(), after[i].end(), [&](std::size_t p) { return placed[p]; }))
        next = i;
    if (!next) break;
    placed[*next] = true;
    order.push_back(*next);
  }
  if (order.size() == decls.size()) return order;

  // What is left holds a cycle: walk back through unplaced providers until
  // a service comes round again.
  std::size_t at = 0;
  while (placed[at]) ++at;
  std::vector<std::size_t> path;
  std::vector<bool> seen(decls.size(), false);
  // Each unplaced service has an unplaced provider, or the scan would have picked it, so every
  // step moves on and must at last reach a service already seen.
  while (!seen[at]) {
    seen[at] = true;
    path.push_back(at);
    for (auto p : after[at])
      if (!placed[p]) {
        at = p;
        break;
      }
  }
  // Services that only lead into the cycle are dropped. If A needs B, B needs C and C needs B, the
  // path is A, B, C and the text starts at B.
  auto start = std::find(path.begin(), path.end(), at);
  std::string text;
  for (auto it = start; it != path.end(); ++it) text += ticked(decls[*it].name) + " needs ";
  text += ticked(decls[at].name);
  return fail("services need each other in a cycle: " + text);
}

}  // namespace tessarin::engine::graph
