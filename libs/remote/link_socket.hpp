// The WebSocket of one remote link: plain WebSocket over TCP with the
// link's settings (messages and frames up to 65,535 bytes, a 128 KiB write
// buffer, masked client frames), and the small reads and writes the link
// is made of.
//
// A LinkSocket belongs to the one task that drives its link: at most one
// read and one write at a time, both from coroutines on that task's strand.
// Not copyable.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/runtime/runtime.hpp"
#include "base/runtime/strand.hpp"
#include "remote/error.hpp"

namespace tessarin::remote {

struct LinkMessage {
  bool text = false;
  std::string data;
};

class LinkSocket {
public:
  ~LinkSocket();
  LinkSocket(const LinkSocket&) = delete;
  LinkSocket& operator=(const LinkSocket&) = delete;

  // Host side: the server upgrade of an accepted TCP connection; any path.
  static rt::Awaitable<RemoteResult<std::unique_ptr<LinkSocket>>> accept(boost::asio::ip::tcp::socket tcp);
  // Device side: dials "ws://" + address + "/link".
  static rt::Awaitable<RemoteResult<std::unique_ptr<LinkSocket>>> dial(std::string address);

  // The next text or binary message; pings and pongs are answered and
  // skipped. A close message or the end of the stream gives Closed.
  rt::Awaitable<RemoteResult<LinkMessage>> recv_message();
  // The same into `data` (cleared first): whether the message was text.
  rt::Awaitable<RemoteResult<bool>> recv_message_into(std::string& data);
  rt::Awaitable<RemoteResult<void>> send_message(bool text, std::string_view data);
  // A close message without a code; failures are ignored.
  rt::Awaitable<void> close();
  // Completion-handler use, for a link driven from one strand: at most one
  // read and one write in flight and no coroutine operation beside them;
  // the events run on `strand`, and an operation keeps `events` alive until
  // it has reported. A read gives whether the message was text, its bytes
  // in `into` (which must outlive it), and Closed as recv_message does;
  // `data` must outlive its write. A signal on `stop` cuts the operation
  // short.
  class Events {
  public:
    virtual ~Events() = default;
    virtual void on_read(RemoteResult<bool> text) = 0;
    virtual void on_written(RemoteResult<void> outcome) = 0;
  };
  void start_read(const rt::Strand& strand, std::string& into, std::shared_ptr<Events> events,
                  boost::asio::cancellation_slot stop = {});
  void start_write(const rt::Strand& strand, std::string_view data, std::shared_ptr<Events> events,
                   boost::asio::cancellation_slot stop = {});
  // Cuts the operations in flight short and closes the connection at once.
  void shut();
  // The peer's IP address (empty when unknown).
  std::string peer_address() const;
  boost::asio::ip::address peer_ip() const;

  struct Impl;

private:
  explicit LinkSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessarin::remote
