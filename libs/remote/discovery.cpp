/*
 * Builds the DNS-SD record that a host announces and hands it to an advertiser.
 * advertisement_record gives nothing when no address is left after filtering, so its result has to
 * be checked before it goes to advertise. There a failure becomes a log line and a null pointer,
 * so the caller carries on without an announcement.
 */
#include "remote/discovery.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log/log.hpp"
#include "remote/listener.hpp"
#include "remote/offer.hpp"

namespace tessarin::remote {
namespace {

constexpr std::string_view discovery_target = "tessarin_remote::discovery";

}  // namespace

std::optional<ServiceRecord> advertisement_record(std::string_view device_id, std::string_view device_name,
                                                  std::string_view fingerprint,
                                                  const std::vector<boost::asio::ip::tcp::endpoint>& bound,
                                                  const std::vector<boost::asio::ip::address>& interfaces) {
  auto announced = advertisable_addrs(reachable_addrs(bound, interfaces));
  if (announced.empty()) return std::nullopt;
  ServiceRecord r;
  // substr stops at the end, so an id shorter than 12 characters is used whole.
  r.instance = "tessarin-" + std::string(device_id.substr(0, 12));
  r.host = r.instance + ".local.";
  // A record holds one port, so the first address sets it and those on other ports are left out:
  // of A:7000 and B:7001, just A is announced.
  r.port = announced.front().port();
  for (const auto& e : announced)
    if (e.port() == r.port) r.addresses.push_back(e.address());
  // A name that clean_text turns down still gets its key, with an empty value.
  r.txt = {{"v", "1"},
           {"id", std::string(device_id)},
           {"fp", std::string(fingerprint)},
           {"n", clean_text(device_name, 64).value_or("")}};
  return r;
}

RemoteResult<std::unique_ptr<Advertisement>> NoDaemonAdvertiser::advertise(const ServiceRecord&) {
  return remote_fail(RemoteError::io("mdns: no mDNS daemon is available"));
}

std::unique_ptr<Advertisement> advertise(LanAdvertiser& advertiser, const ServiceRecord& record) {
  auto started = advertiser.advertise(record);
  if (!started) {
    LOG_WARN(discovery_target, "remote: mDNS advertisement failed", {"error", started.error().text()});
    return nullptr;
  }
  std::vector<std::string> ips;
  for (const auto& a : record.addresses) ips.push_back(a.to_string());
  LOG_INFO(discovery_target, "remote: advertising on the local network", {"ips", fmt::format("{}", fmt::join(ips, ", "))},
           {"port", record.port});
  return std::move(*started);
}

}  // namespace tessarin::remote
