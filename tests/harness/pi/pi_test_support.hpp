// Shared pieces of the Pi adapter's tests: a question sink that keeps the
// questions it was given with their answer senders, and a writer whose
// lines the test reads back.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/oneshot.hpp"
#include "harness/adapter/session.hpp"
#include "harness/pi/rpc.hpp"

namespace tessarin::harness::pi::testing {

class RecordingSink final : public UserInputRequester {
public:
  struct Asked {
    doc::UserInputQuestion question;
    rt::OneshotSender<std::vector<doc::UserInputAnswer>> reply;
  };
  AnswerReceiver request(std::vector<doc::UserInputQuestion> questions) override {
    auto shot = rt::oneshot<std::vector<doc::UserInputAnswer>>();
    std::lock_guard lock(mutex);
    asked.push_back(Asked{questions.at(0), std::move(shot.sender)});
    return std::move(shot.receiver);
  }
  // Answers question `i` with the labels (for its own id, unless told).
  void answer(std::size_t i, std::vector<std::string> labels, std::optional<std::string> for_id = std::nullopt) {
    std::lock_guard lock(mutex);
    auto& a = asked.at(i);
    a.reply.send({doc::UserInputAnswer{for_id.value_or(a.question.id), std::move(labels)}});
  }
  std::mutex mutex;
  std::vector<Asked> asked;
};

// A writer whose queued lines the test takes back as compact JSON text.
struct CapturedWriter {
  rt::Channel<json::Value> channel = rt::unbounded_channel<json::Value>();
  PiWriter writer{channel.sender, std::make_shared<std::atomic<std::uint64_t>>(1)};
  std::vector<std::string> take() {
    std::vector<std::string> out;
    while (auto v = channel.receiver.try_recv()) out.push_back(json::write(*v));
    return out;
  }
};

inline json::Value parse(std::string_view text) { return *json::parse(text); }
inline json::Object object(std::string_view text) { return parse(text).as_object(); }

}  // namespace tessarin::harness::pi::testing
