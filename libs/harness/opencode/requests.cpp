#include "harness/opencode/requests.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "base/runtime/errors.hpp"
#include "base/runtime/task_tracker.hpp"
#include "base/text/utf8.hpp"
#include "harness/adapter/helpers.hpp"

namespace tessarin::harness::opencode {

namespace {

const json::Value null_value;

template <class T>
rt::Awaitable<std::optional<T>> within(const rt::Clock& clock, std::chrono::milliseconds limit, rt::Awaitable<T> op) {
  auto limited = rt::with_timeout(clock, limit, std::move(op));
  auto got = co_await std::move(limited);
  if (!got) co_return std::nullopt;
  co_return std::optional<T>(std::move(*got));
}

std::string session_path(bool api, const std::string& session, std::string_view rest) {
  return (api ? "/api/session/" : "/session/") + path_segment(session) + std::string(rest);
}

rt::Awaitable<bool> message_landed(OpenCodeServer& server, const std::string& session, const std::string& message,
                                   std::optional<std::string> directory) {
  auto asking = session_busy(server, session, directory, std::chrono::seconds(5));
  auto busy = co_await std::move(asking);
  if (busy && *busy) co_return true;
  const bool api = co_await server.api_routes();
  auto getting = server.get_json(session_path(api, session, "/message/" + path_segment(message)), directory,
                                 std::chrono::seconds(5));
  auto reply = co_await std::move(getting);
  if (!reply) co_return false;
  const std::string* candidates[] = {json::string_member(reply->find("info") ? *reply->find("info") : null_value, "id"),
                                     json::string_member(reply->find("data") ? *reply->find("data") : null_value, "id"),
                                     json::string_member(*reply, "id")};
  for (const auto* c : candidates)
    if (c && *c == message) co_return true;
  co_return false;
}

}  // namespace

rt::Awaitable<HarnessResult<std::string>> create_session(OpenCodeServer& server, std::optional<std::string> directory,
                                                         std::optional<std::string> agent) {
  const bool api = co_await server.api_routes();
  if (api) {
    json::Object body;
    if (directory) {
      json::Object location;
      location.set("directory", *directory);
      body.set("location", std::move(location));
    }
    if (agent) body.set("agent", std::move(*agent));
    auto posting = server.post_json("/api/session", std::move(body), directory);
    auto reply = co_await std::move(posting);
    if (!reply) co_return harness_fail(std::move(reply.error()));
    const auto& data = reply->find("data") ? *reply->find("data") : null_value;
    if (const auto* id = json::string_member(data, "id")) co_return *id;
    if (const auto* id = json::string_member(*reply, "id")) co_return *id;
    co_return harness_fail(HarnessError::protocol("opencode session create returned no id"));
  }
  for (int attempt = 0;; ++attempt) {
    auto posting = server.post_raw("/session", json::Object{}, directory);
    auto reply = co_await std::move(posting);
    if (!reply) co_return harness_fail(std::move(reply.error()));
    if (reply->status >= 200 && reply->status <= 299) {
      auto value = json::parse(reply->body);
      if (value)
        if (const auto* id = json::string_member(*value, "id")) co_return *id;
      co_return harness_fail(HarnessError::protocol("opencode session create returned no id"));
    }
    if (reply->status >= 500 && reply->status <= 599 && attempt == 0) {
      LOG_DEBUG(log_target, fmt::format("POST /session answered {}; retrying once (the lazy-migration crash self-heals)",
                                        reply->status));
      continue;
    }
    co_return harness_fail(HarnessError::protocol(post_failure_text("/session", reply->status, reply->body)));
  }
}

std::string new_message_id(const rt::Clock& clock) {
  static std::mutex mutex;
  static std::uint64_t last_ms = 0;
  static std::uint64_t counter = 0;
  const auto ms_signed = clock.wall_ms();
  const std::uint64_t ms = ms_signed < 0 ? 0 : static_cast<std::uint64_t>(ms_signed);
  std::uint64_t n = 0;
  {
    std::lock_guard lock(mutex);
    if (ms == last_ms) {
      n = ++counter;
    } else {
      last_ms = ms;
      counter = n = 1;
    }
  }
  const std::uint64_t value = (ms * 4096 + n) & ((std::uint64_t{1} << 48) - 1);
  static constexpr std::string_view alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device random;  // the system's secure source
  std::string id = fmt::format("msg_{:012x}", value);
  for (int i = 0; i < 14; ++i) id.push_back(alphabet[(random() & 0xFF) % 62]);
  return id;
}

std::string mime_for_path(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "pdf") return "application/pdf";
  return "application/octet-stream";
}

std::string file_name(std::string_view path) {
  auto name = std::filesystem::path(std::string(path)).filename().string();
  if (name == "." || name == "..") return "";
  return text::decode_lossy(name);
}

std::string file_url(std::string_view path) {
  if (path.empty()) return "file:///";
  return std::string("file://") + (path.front() == '/' ? "" : "/") + encode_directory(path);
}

json::Value prompt_body(const std::string& text, const std::vector<std::string>& attachments,
                        const std::string& message_id, const std::optional<ModelSelection>& model,
                        const std::optional<std::string>& variant) {
  json::Object body;
  body.set("messageID", message_id);
  json::Array parts;
  json::Object text_part;
  text_part.set("type", "text");
  text_part.set("text", text);
  parts.emplace_back(std::move(text_part));
  for (const auto& path : attachments) {
    json::Object file;
    file.set("type", "file");
    file.set("mime", mime_for_path(path));
    file.set("filename", file_name(path));
    file.set("url", file_url(path));
    parts.emplace_back(std::move(file));
  }
  body.set("parts", std::move(parts));
  if (model) {
    json::Object m;
    m.set("providerID", model->first);
    m.set("modelID", model->second);
    body.set("model", std::move(m));
  }
  if (variant) body.set("variant", *variant);
  return body;
}

json::Value api_prompt_body(const std::string& text, const std::vector<std::string>& attachments,
                            std::optional<std::string> message_id) {
  json::Object body;
  body.set("text", text);
  json::Array files;
  for (const auto& path : attachments) {
    json::Object file;
    file.set("uri", file_url(path));
    file.set("name", file_name(path));
    files.emplace_back(std::move(file));
  }
  body.set("files", std::move(files));
  if (message_id) body.set("id", *message_id);
  return body;
}

rt::Awaitable<void> deliver_prompt(OpenCodeServer server, std::string path, std::optional<std::string> directory,
                                   json::Value body, rt::CancellationToken cancelled,
                                   rt::Sender<RequestOutcome> outcomes, std::uint64_t generation,
                                   const rt::Clock& clock) {
  std::string session;
  std::string message;
  if (const auto* id = json::string_member(body, "messageID")) message = *id;
  else if (const auto* api_id = json::string_member(body, "id")) message = *api_id;
  // The session id sits between "session/" and the next "/".
  if (auto at = path.find("session/"); at != std::string::npos) {
    auto start = at + 8;
    session = path.substr(start, path.find('/', start) - start);
  }
  std::string last_error;
  bool delivered = false;
  bool refused = false;
  for (int attempt = 0; attempt < 2 && !delivered && !refused; ++attempt) {
    if (attempt >= 1) {
      auto waiting = rt::with_cancel(cancelled, clock.sleep_until(clock.now() + std::chrono::milliseconds(500) * attempt));
      (void)co_await std::move(waiting);
      if (cancelled.is_cancelled()) co_return;
      auto checking = message_landed(server, session, message, directory);
      if (co_await std::move(checking)) {
        delivered = true;
        break;
      }
      if (cancelled.is_cancelled()) co_return;
    }
    auto posting = server.post_raw(path, body, directory);
    auto reply = co_await std::move(posting);
    if (!reply) {
      last_error = reply.error().text();
      LOG_WARN(log_target, "prompt POST failed: " + last_error, {"attempt", std::to_string(attempt)});
      continue;
    }
    if (reply->status >= 200 && reply->status <= 299) {
      delivered = true;
    } else if (reply->status >= 400 && reply->status <= 499) {
      last_error = post_failure_text(path, reply->status, reply->body);
      refused = true;
    } else {
      last_error = post_failure_text(path, reply->status, reply->body);
      LOG_WARN(log_target, "prompt POST failed: " + last_error, {"attempt", std::to_string(attempt)});
    }
  }
  if (!delivered && !refused) {
    auto checking = message_landed(server, session, message, directory);
    delivered = co_await std::move(checking);
  }
  if (cancelled.is_cancelled()) co_return;
  RequestOutcome outcome{delivered ? OutcomeKind::Delivered : OutcomeKind::DeliveryFailed,
                         delivered ? "" : last_error, generation};
  auto sending = outcomes.send(std::move(outcome));
  (void)co_await std::move(sending);
}

rt::Awaitable<void> post_in_background(OpenCodeServer server, std::string path, std::optional<std::string> directory,
                                       json::Value body, rt::Sender<RequestOutcome> outcomes, std::uint64_t generation) {
  auto posting = server.post_raw(path, std::move(body), std::move(directory), std::chrono::hours(24));
  auto reply = co_await std::move(posting);
  std::optional<std::string> failure;
  if (!reply) failure = reply.error().text();
  else if (reply->status < 200 || reply->status > 299) failure = post_failure_text(path, reply->status, reply->body);
  if (!failure) co_return;
  auto sending = outcomes.send(RequestOutcome{OutcomeKind::PostFailed, std::move(*failure), generation});
  (void)co_await std::move(sending);
}

rt::Awaitable<HarnessResult<json::Value>> abort_session(OpenCodeServer& server, const std::string& session,
                                                        std::optional<std::string> directory,
                                                        std::chrono::milliseconds limit, const rt::Clock& clock) {
  const bool api = co_await server.api_routes();
  auto path = session_path(api, session, api ? "/interrupt" : "/abort");
  auto posting = within(clock, limit, server.post_json(path, json::Value(), std::move(directory)));
  auto reply = co_await std::move(posting);
  if (!reply) co_return harness_fail(HarnessError::protocol(fmt::format("opencode POST {}: no answer within {}s", path,
                                                                        std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
  co_return std::move(*reply);
}

namespace {

rt::Awaitable<std::vector<std::string>> listed_children(OpenCodeServer& server, const std::string& parent,
                                                        const std::optional<std::string>& directory) {
  std::vector<std::string> ids;
  if (co_await server.api_routes()) co_return ids;
  auto listing = server.get_json(session_path(false, parent, "/children"), directory);
  auto listed = co_await std::move(listing);
  if (!listed || !listed->is_array()) co_return ids;
  for (const auto& child : listed->as_array())
    if (const auto* id = json::string_member(child, "id")) ids.push_back(*id);
  co_return ids;
}

rt::Awaitable<void> abort_one(OpenCodeServer server, std::string session, std::optional<std::string> directory,
                              const rt::Clock& clock) {
  auto aborting = abort_session(server, session, std::move(directory),
                                std::chrono::duration_cast<std::chrono::milliseconds>(subagent_abort_limit), clock);
  (void)co_await std::move(aborting);
}

}  // namespace

rt::Awaitable<void> abort_subagents(OpenCodeServer server, std::string parent, std::vector<std::string> known,
                                    std::optional<std::string> directory, const rt::Clock& clock) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The aborts are this task's own: those still out at the deadline go with it.
  rt::TaskTracker aborts;
  auto all = [&]() -> rt::Awaitable<void> {
    auto listing = listed_children(server, parent, directory);
    auto listed = co_await std::move(listing);
    known.insert(known.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
    std::ranges::sort(known);
    known.erase(std::unique(known.begin(), known.end()), known.end());
    for (auto& id : known) (void)aborts.spawn(ex, abort_one(server.task_copy(), std::move(id), directory, clock));
    co_await aborts.wait();
  };
  auto everything = all();
  auto limited = rt::with_timeout(clock, subagent_abort_limit, std::move(everything));
  auto finished = co_await std::move(limited);
  if (!finished) {
    LOG_WARN(log_target, "aborting subagent sessions timed out");
    aborts.abort_all();
  }
}

bool busy_in_status(const json::Value& status, const std::string& session) {
  const auto& sessions = unwrap_data(status);
  if (!sessions.is_object()) return false;
  const auto* entry = sessions.find(session);
  if (!entry) return false;
  if (!entry->is_object()) return true;
  const auto* type = json::string_member(*entry, "type");
  return !(type && *type == "idle");
}

rt::Awaitable<HarnessResult<bool>> session_busy(OpenCodeServer& server, const std::string& session,
                                                std::optional<std::string> directory,
                                                std::optional<std::chrono::milliseconds> limit) {
  const bool api = co_await server.api_routes();
  std::string path = api ? "/api/session/active" : "/session/status";
  auto getting = limit ? server.get_json(std::move(path), std::move(directory), *limit)
                       : server.get_json(std::move(path), std::move(directory));
  auto reply = co_await std::move(getting);
  if (!reply) co_return harness_fail(std::move(reply.error()));
  co_return busy_in_status(*reply, session);
}

rt::Awaitable<Result<void>> post_with_fallbacks(OpenCodeServer& server, std::vector<ReplyAttempt> attempts,
                                                std::optional<std::string> directory,
                                                std::function<rt::Awaitable<bool>()> still_pending,
                                                const rt::Clock& clock) {
  std::string last_error;
  for (int pass = 0; pass < 3; ++pass) {
    if (pass >= 1) co_await clock.sleep_until(clock.now() + std::chrono::seconds(pass));
    std::size_t not_found = 0;
    bool retryable = false;
    for (const auto& attempt : attempts) {
      auto posting = within(clock, std::chrono::seconds(10), server.post_raw(attempt.path, attempt.body, directory));
      auto reply = co_await std::move(posting);
      if (!reply) {
        retryable = true;
        last_error = fmt::format("opencode POST {}: no answer within 10s", attempt.path);
        continue;
      }
      if (!*reply) {
        retryable = true;
        last_error = reply->error().text();
        continue;
      }
      const auto status = (*reply)->status;
      if (status >= 200 && status <= 299) co_return Result<void>{};
      if (status == 404) ++not_found;
      if (status < 400 || status > 499) retryable = true;
      last_error = post_failure_text(attempt.path, status, (*reply)->body);
    }
    if (not_found == attempts.size()) {
      // Gone from every path: answered elsewhere, unless the server still
      // lists it as waiting.
      bool pending = true;
      if (still_pending) {
        auto asking = still_pending();
        pending = co_await std::move(asking);
      }
      if (!pending) co_return Result<void>{};
      co_return std::unexpected(Error(last_error + " (the request is still waiting on the server)"));
    }
    if (!retryable) co_return std::unexpected(Error(last_error));
  }
  co_return std::unexpected(Error(last_error));
}

doc::UserInputQuestion permission_question(const PermissionAsk& ask) {
  doc::UserInputQuestion q;
  q.id = new_uuid_string();
  q.header = "Permission";
  std::string what = ask.permission.empty() ? "a tool" : ask.permission;
  std::string detail;
  for (const auto& pattern : ask.patterns) detail += (detail.empty() ? ": " : ", ") + pattern;
  q.question = "Allow OpenCode to use " + what + detail + "?";
  q.options = {"Allow", "Deny"};
  return q;
}

rt::Awaitable<void> answer_permission(PermissionReply reply) {
  bool allowed = reply.auto_approve;
  if (!allowed && reply.requester && !reply.turn_cancelled.is_cancelled()) {
    auto question = permission_question(reply.ask);
    const std::string id = question.id;
    auto receiver = reply.requester->request_approval({std::move(question)});
    auto waiting = rt::with_cancel(reply.turn_cancelled, receiver.recv());
    auto answers = co_await std::move(waiting);
    if (answers && *answers)
      for (const auto& a : **answers)
        if (a.question_id == id && !a.labels.empty() && a.labels.front() == "Allow") allowed = true;
  }
  const std::string answer = allowed ? "once" : "reject";
  const bool api = co_await reply.server.api_routes();
  std::vector<ReplyAttempt> attempts;
  if (api) {
    json::Object body;
    body.set(at_least_2_0_4(reply.server.version()) ? "decision" : "reply", answer);
    attempts.push_back({session_path(true, reply.ask.session_id, "/permission/" + path_segment(reply.ask.request_id) + "/reply"),
                        std::move(body)});
  } else {
    json::Object body;
    body.set("reply", answer);
    attempts.push_back({"/permission/" + path_segment(reply.ask.request_id) + "/reply", std::move(body)});
    json::Object fallback;
    fallback.set("response", answer);
    attempts.push_back({session_path(false, reply.ask.session_id, "/permissions/" + path_segment(reply.ask.request_id)),
                        std::move(fallback)});
  }
  auto server = reply.server.task_copy();
  const auto request_id = reply.ask.request_id;
  const auto session_id = reply.ask.session_id;
  const auto directory = reply.directory;
  std::function<rt::Awaitable<bool>()> still_pending = [server, request_id, session_id, directory, api]() mutable
      -> rt::Awaitable<bool> {
    auto listing = server.get_json(api ? session_path(true, session_id, "/permission") : std::string("/permission"),
                                   directory, std::chrono::seconds(10));
    auto list = co_await std::move(listing);
    if (!list) co_return true;
    const auto& items = unwrap_data(*list);
    if (!items.is_array()) co_return true;
    for (const auto& item : items.as_array())
      if (const auto* id = json::string_member(item, "id"); id && *id == request_id) co_return true;
    co_return false;
  };
  auto posting =
      post_with_fallbacks(reply.server, std::move(attempts), reply.directory, std::move(still_pending), reply.clock);
  auto posted = co_await std::move(posting);
  if (posted) co_return;
  RequestOutcome outcome{OutcomeKind::Blocked,
                         "Could not approve an opencode permission request, so the agent cannot continue: " +
                             posted.error().chain_text(),
                         reply.generation};
  auto sending = reply.outcomes.send(std::move(outcome));
  (void)co_await std::move(sending);
}

}  // namespace tessarin::harness::opencode
