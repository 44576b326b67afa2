// A small stand-in for the product's relay on 127.0.0.1: device rooms where
// one host and any number of dialling clients meet. Frames of a client go to
// the room's host with `from` set to the client's connection id; host frames
// go to the client named in `to`. A client that leaves is reported to the
// host with a " relay" frame; a client that dials a room without a host gets
// a " relay" frame {"error":"no host"} and is closed.
//
// As the sync service does, "POST /device/{id}/nudge" with {"chatId"} puts
// a "nudge" frame ({"chatId","token"}) into that device's room: 200 when
// its host is there, 503 when it is not (the sender tries again).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime/channel.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::rpc::testing {

class FakeRelay {
public:
  explicit FakeRelay(rt::Runtime& runtime);
  ~FakeRelay();

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request targets (path and query) of every connection so far.
  std::vector<std::string> targets() const;
  std::size_t hosts() const;
  // Closes the host connection of `device_id`, if any.
  void drop_host(const std::string& device_id);
  // Tells the dialled connection `conn_id` that its room is gone (a " relay"
  // frame carrying `error`); false when no such connection is open.
  bool send_relay_error(const std::string& conn_id, const std::string& error);
  // The connection ids of every dial so far, in order.
  std::vector<std::string> client_conn_ids() const;

  // A nudge as posted: the device, the chat and whether a host took it.
  struct Nudged {
    std::string device;
    std::string chat_id;
    std::string authorization;
    bool delivered = false;
  };
  std::vector<Nudged> nudges() const;
  // The nudge tokens the hosts acknowledged ("nudgeAck" frames).
  std::vector<std::string> nudge_acks() const;

  struct State;

private:
  rt::Runtime& runtime_;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  rt::JoinHandle<void> accept_;
};

}  // namespace tessarin::rpc::testing
