// The LAN advertisement of a host that offers remote access: the DNS-SD
// service record ("_tessarin._tcp.local.", the instance and host names,
// the announced addresses and port, TXT "v", "id", "fp", "n") built from
// the listener's addresses, and the advertiser interface that announces
// it. An advertiser is chosen by the engine; a machine without an mDNS
// daemon gets one that refuses, and remote access runs unannounced.
//
// The record is a pure function. An advertiser may block (it talks to a
// daemon); callers start and release advertisements on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "remote/error.hpp"

namespace tessarin::remote {

inline constexpr std::string_view service_type = "_tessarin._tcp.local.";

struct ServiceRecord {
  std::string instance;  // "tessarin-" and the device id's first 12 characters
  std::string host;      // the instance and ".local."
  std::uint16_t port = 0;
  std::vector<boost::asio::ip::address> addresses;
  std::vector<std::pair<std::string, std::string>> txt;  // v, id, fp, n
  friend bool operator==(const ServiceRecord&, const ServiceRecord&) = default;
};

// None when no address is worth announcing (loopback, link-local,
// unspecified and tailnet ones are not).
std::optional<ServiceRecord> advertisement_record(std::string_view device_id, std::string_view device_name,
                                                  std::string_view fingerprint,
                                                  const std::vector<boost::asio::ip::tcp::endpoint>& bound,
                                                  const std::vector<boost::asio::ip::address>& interfaces);

// A running announcement; destroying it withdraws it (and may block).
class Advertisement {
public:
  virtual ~Advertisement() = default;
};

class LanAdvertiser {
public:
  virtual ~LanAdvertiser() = default;
  // Errors read "mdns: …".
  virtual RemoteResult<std::unique_ptr<Advertisement>> advertise(const ServiceRecord& record) = 0;
};

// For machines without an mDNS daemon to talk to.
class NoDaemonAdvertiser final : public LanAdvertiser {
public:
  RemoteResult<std::unique_ptr<Advertisement>> advertise(const ServiceRecord& record) override;
};

// Announces `record` through `advertiser`, logging the outcome: the
// advertisement, or none after "remote: mDNS advertisement failed".
std::unique_ptr<Advertisement> advertise(LanAdvertiser& advertiser, const ServiceRecord& record);

}  // namespace tessarin::remote
