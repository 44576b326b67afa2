#include "engine/remote_peers/lan_discovery.hpp"

#include <algorithm>

#include "base/text/unicode.hpp"
#include "remote/keys.hpp"
#include "remote/offer.hpp"

namespace tessarin::engine::remote_peers {

namespace {

// Not trim_ascii: a \v or \f at an end leaves the value refused.
constexpr std::string_view txt_blanks = " \t\n\r";

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::ranges::all_of(id, [](char c) { return c >= '!' && c <= '~'; });
}

bool valid_fingerprint(std::string_view fp) {
  if (fp.size() != 19) return false;
  for (std::size_t i = 0; i < fp.size(); ++i) {
    const char c = fp[i];
    if (i % 5 == 4) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string endpoint_text(const boost::asio::ip::address& a, std::uint16_t port) {
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

}  // namespace

std::optional<SeenHost> read_advertisement(const ResolvedService& s) {
  auto txt = [&](const char* key) -> const std::string* {
    auto it = s.txt.find(key);
    return it == s.txt.end() ? nullptr : &it->second;
  };
  const auto* v = txt("v");
  if (!v || *v != "1" || s.port == 0) return std::nullopt;
  const auto* id = txt("id");
  const auto* fp = txt("fp");
  if (!id || !fp) return std::nullopt;
  const auto id_text = text::trim_any_of(*id, txt_blanks);
  const auto fp_text = text::trim_any_of(*fp, txt_blanks);
  if (!valid_id(id_text) || !valid_fingerprint(fp_text)) return std::nullopt;
  auto addrs = s.addresses;
  std::ranges::sort(addrs, [](const auto& a, const auto& b) {
    if (a.is_v4() != b.is_v4()) return a.is_v4();
    return a < b;
  });
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  if (addrs.empty()) return std::nullopt;
  if (addrs.size() > max_seen_addresses) addrs.resize(max_seen_addresses);
  SeenHost h;
  h.id = std::string(id_text);
  const auto* n = txt("n");
  h.name = (n ? remote::clean_text(*n, 64) : std::nullopt).value_or("Computer");
  h.fingerprint = std::string(fp_text);
  for (const auto& a : addrs) h.addresses.push_back(endpoint_text(a, s.port));
  return h;
}

bool SeenServices::apply(const BrowseEvent& event) {
  if (const auto* r = std::get_if<ResolvedService>(&event)) {
    auto seen = read_advertisement(*r);
    if (!seen) return false;
    auto it = by_name_.find(r->full_name);
    if (it != by_name_.end() && it->second == *seen) return false;
    if (it == by_name_.end() && by_name_.size() >= max_seen_services) return false;
    by_name_[r->full_name] = std::move(*seen);
    return true;
  }
  if (const auto* r = std::get_if<RemovedService>(&event)) return by_name_.erase(r->full_name) > 0;
  return false;
}

std::vector<SeenHost> SeenServices::hosts() const {
  std::vector<SeenHost> out;
  for (const auto& [name, h] : by_name_) {
    auto it = std::ranges::find(out, h.id, &SeenHost::id);
    if (it == out.end()) {
      out.push_back(h);
      continue;
    }
    for (const auto& a : h.addresses)
      if (it->addresses.size() < max_seen_addresses && std::ranges::find(it->addresses, a) == it->addresses.end())
        it->addresses.push_back(a);
  }
  std::ranges::sort(out, [](const SeenHost& a, const SeenHost& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  return out;
}

std::vector<std::string> advertised_addresses(const std::vector<SeenHost>& seen, const remote::KnownHost& host) {
  const auto fp = remote::fingerprint(host.host_key.bytes);
  std::vector<std::string> out;
  for (const auto& s : seen) {
    if (s.id != host.id || s.fingerprint != fp) continue;
    for (const auto& a : s.addresses)
      if (std::ranges::find(host.addrs, a) == host.addrs.end() && std::ranges::find(out, a) == out.end())
        out.push_back(a);
  }
  return out;
}

bool WakeMemory::should_wake(const std::string& id, bool waitable, const std::vector<std::string>& advertised,
                             rt::Instant now) {
  if (!waitable || advertised.empty()) return false;
  auto it = last_.find(id);
  if (it != last_.end()) {
    if (it->second.addrs == advertised) return false;
    if (now < it->second.at || now - it->second.at < wake_throttle) return false;
  }
  last_[id] = Wake{advertised, now};
  return true;
}

}  // namespace tessarin::engine::remote_peers
