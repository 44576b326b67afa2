// The link's Python peer (tests/remote/link_peer.py) as a device paired
// with a running engine: remote access turned on over loopback, a code
// offer opened, and the peer's request approved by the window with the
// scopes asked for; then sessions that send calls and gather their replies.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "remote/keys.hpp"
#include "remote/offer.hpp"
#include "support/child_process.hpp"

namespace tessarin::engine::remote_access::testing {

struct PythonDevice {
  std::string address;   // the engine's Direct Link
  std::string host_key;  // hex
  std::string device_id;
};

inline std::vector<std::string> python_device_args(std::vector<std::string> args) {
  static const std::string device_private(64, '5');
  std::vector<std::string> all = {"/usr/bin/python3", std::string(TESSARIN_SOURCE_DIR) + "/tests/remote/link_peer.py",
                                  "device", device_private};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// `scopes`: a JSON list of scope names. None (and a failure reported)
// when any step fails.
inline std::optional<PythonDevice> pair_python_device(apps::testing::RunningEngine& e, const std::string& scopes) {
  const auto port = std::to_string(apps::testing::free_loopback_port());
  auto status =
      json::parse(e.call("SetRemoteAccess", R"({"enabled":true,"bind":"127.0.0.1","port":)" + port + "}"));
  if (!status || !status->find("addresses") || status->find("addresses")->as_array().empty()) {
    ADD_FAILURE() << "remote access did not start: " << e.engine->out();
    return std::nullopt;
  }
  PythonDevice device;
  device.address = status->find("addresses")->as_array()[0].as_string();
  const std::uint64_t watch = 900;
  e.client->send(watch, "WatchPairingRequests", "null");
  (void)e.client->next_item(watch);
  auto offer = json::parse(e.call("BeginPairing", "null"));
  if (!offer || !offer->find("uri")) {
    ADD_FAILURE() << "no pairing offer";
    return std::nullopt;
  }
  auto link = remote::PairOffer::parse(offer->find("uri")->as_string());
  if (!link) {
    ADD_FAILURE() << "no pairing offer";
    return std::nullopt;
  }
  device.host_key = remote::to_hex(remote::as_view(link->host_key));
  const std::string code = offer->find("code")->as_string();
  std::thread window([&] {
    auto waiting =
        e.client->item_where(watch, [](const json::Value& item) { return !item.find("pending")->is_null(); });
    if (waiting.is_null()) return;
    const auto request = waiting.find("pending")->find("requestId")->as_string();
    auto approved = json::parse(e.call("ApprovePairing", R"({"requestId":")" + request + R"(","scopes":)" + scopes +
                                                             R"(,"fingerprintConfirmed":true})"));
    if (approved && approved->find("device")) device.device_id = approved->find("device")->find("id")->as_string();
  });
  test::run_child_until(python_device_args({device.address, "pair", "code", code}), [](std::string_view) { return false; });
  window.join();
  if (device.device_id.empty()) {
    ADD_FAILURE() << "the device was not approved";
    return std::nullopt;
  }
  return device;
}

// Sends each call (a whole envelope with its "id") in one session and
// hands each frame that comes back with an id, and its text, to `on_frame`
// until it returns true (the session then ends).
inline void session_until(const PythonDevice& device, const std::vector<std::string>& calls,
                          const std::function<bool(const json::Value& frame, std::string_view text)>& on_frame) {
  std::vector<std::string> args = {device.address, "session", device.host_key};
  args.insert(args.end(), calls.begin(), calls.end());
  test::run_child_until(python_device_args(std::move(args)), [&](std::string_view line) {
    if (!line.starts_with("got ")) return false;
    auto frame = json::parse(std::string(line.substr(4)));
    if (!frame || !frame->find("id")) return false;
    return on_frame(*frame, line.substr(4));
  });
}

// Sends each call in one session and returns each reply by its id's JSON
// text, once every call has one.
inline std::map<std::string, std::string> session_replies(const PythonDevice& device,
                                                          const std::vector<std::string>& calls) {
  std::map<std::string, std::string> replies;
  session_until(device, calls, [&](const json::Value& frame, std::string_view text) {
    replies[json::write(*frame.find("id"))] = std::string(text);
    return replies.size() == calls.size();
  });
  return replies;
}

}  // namespace tessarin::engine::remote_access::testing
