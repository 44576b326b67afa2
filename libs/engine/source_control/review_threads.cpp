/*
 * Reads a pull request's review threads with two nested paging loops: the outer one walks the
 * pages of threads, the inner one the comment pages of each thread. Both send their queries
 * through run_graphql_request, which charges every successful reply to one shared budget, and both
 * take the next cursor from next_page_cursor, which refuses repeats. The first comment page
 * arrives inside the thread's node, so a further run is needed only for threads with more. Any
 * failure ends the whole read, and the list is returned only once it is complete.
 */
#include "engine/source_control/review_threads.hpp"

#include <charconv>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/strip_null_members.hpp"
#include "base/json/text.hpp"
#include "engine/source_control/gh_requests.hpp"
#include "engine/source_control/github_names.hpp"

namespace tessarin::engine::source_control {

namespace {

std::unexpected<SourceControlError> decode_failure() {
  return std::unexpected(SourceControlError{SourceControlErrorKind::Decode});
}

// The value at `path` below `value`, or nullptr where a step is missing.
const json::Value* at_path(const json::Value* value, std::initializer_list<std::string_view> path) {
  // `value` may be null from the start, so callers can pass on the result of an earlier search
  // unchecked.
  for (auto key : path) {
    if (!value) return nullptr;
    value = value->find(key);
  }
  return value;
}

struct PullRequestRef {
  std::string owner;
  std::string name;
  std::uint64_t number = 0;
};

std::optional<PullRequestRef> split_pull_request_url(std::string_view url) {
  auto pieces = pull_request_url_pieces(url);
  if (!pieces) return std::nullopt;
  std::string_view digits = pieces->number;
  // from_chars takes no plus sign, so one is removed here: "+12" reads as 12, while "++12" fails.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The digits must be used up and fit 64 bits: "12a" stops early and too large a number sets
  // `ec`, and both give no reference.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return PullRequestRef{pieces->owner, pieces->name, number};
}

json::Value object_of(std::vector<json::Member> members) { return json::Value(json::Object(std::move(members))); }

// Appends the comments of `connection`'s nodes to `thread`; false when
// they do not read.
bool append_comments(const json::Value& connection, api::ChangeRequestReviewThread& thread) {
  const json::Value* nodes = connection.find("nodes");
  if (!nodes || !nodes->is_array()) return false;
  // The page is decoded whole before the first comment is moved, so a page that does not read adds
  // nothing to the thread.
  auto comments = json::read_parsed<std::vector<api::ChangeRequestComment>>(*nodes);
  if (!comments) return false;
  for (auto& c : *comments) thread.comments.push_back(std::move(c));
  return true;
}

CommandRequest graphql_command(std::string_view query, json::Value variables) {
  // `--input -` makes gh take the request body from stdin, where the variables keep their JSON
  // types: the number stays a number and a first page's `after` stays null.
  auto request = gh_command({"api", "graphql", "--input", "-"});
  request.stdin_bytes = json::write(object_of({{"query", json::Value(query)}, {"variables", std::move(variables)}}));
  return request;
}

json::Value thread_page_variables(const PullRequestRef& pr, const json::Value& after) {
  return object_of({{"owner", json::Value(pr.owner)},
                    {"name", json::Value(pr.name)},
                    {"number", json::Value(static_cast<unsigned long long>(pr.number))},
                    {"after", after}});
}

json::Value comment_page_variables(const std::string& thread_id, const std::string& after) {
  return object_of({{"id", json::Value(thread_id)}, {"after", json::Value(after)}});
}

}  // namespace

rt::Awaitable<std::expected<json::Value, SourceControlError>> run_graphql_request(CommandRunner& runner,
                                                                                  std::string_view query,
                                                                                  json::Value variables,
                                                                                  std::size_t& budget) {
  auto run = co_await runner.run(graphql_command(query, std::move(variables)));
  // Must come before `run` is moved into gh_outcome. Failed runs are not charged.
  if (run && run->success) {
    // Compared before subtracting, as the unsigned budget would wrap round. With 100 bytes left, a
    // reply of 100 passes and leaves 0, while one of 101 fails.
    if (run->stdout_bytes.size() > budget) co_return decode_failure();
    budget -= run->stdout_bytes.size();
  }
  auto output = gh_outcome(std::move(run));
  if (!output) co_return std::unexpected(output.error());
  auto value = json::parse(output->stdout_bytes);
  // GraphQL can send `errors` next to partial data; such a reply is refused whole, so that no
  // incomplete list passes for a full one.
  if (!value || (value->is_object() && value->find("errors"))) co_return decode_failure();
  json::strip_null_members(*value);
  co_return std::move(*value);
}

std::expected<std::variant<EndOfList, std::string>, SourceControlError> next_page_cursor(
    const json::Value* connection, std::set<std::string>& seen) {
  // A null `connection` ends here as Decode too, so a missing list is never taken for the end of
  // one.
  const json::Value* more = at_path(connection, {"pageInfo", "hasNextPage"});
  if (!more || !more->is_bool()) return decode_failure();
  if (!more->as_bool()) return EndOfList{};
  const json::Value* cursor = at_path(connection, {"pageInfo", "endCursor"});
  if (!cursor || !cursor->is_string() || !is_page_cursor(cursor->as_string())) return decode_failure();
  // Without this check a cursor that came back again would keep the caller's loop asking for the
  // same pages.
  if (!seen.insert(std::string(cursor->as_string())).second) return decode_failure();
  return std::string(cursor->as_string());
}

rt::Awaitable<std::expected<std::vector<api::ChangeRequestReviewThread>, SourceControlError>> fetch_review_threads(
    CommandRunner& runner, std::string url) {
  auto pull_request = split_pull_request_url(url);
  if (!pull_request) co_return decode_failure();
  std::vector<api::ChangeRequestReviewThread> threads;
  std::set<std::string> thread_cursors;
  json::Value after;  // null on the first page
  // Passed by reference to the thread and comment requests alike, so many small replies count as
  // much as one large one.
  std::size_t budget = review_threads_budget;
  for (;;) {
    auto page =
        co_await run_graphql_request(runner, review_threads_query, thread_page_variables(*pull_request, after), budget);
    if (!page) co_return std::unexpected(page.error());
    const json::Value* list = at_path(&*page, {"data", "repository", "pullRequest", "reviewThreads"});
    const json::Value* nodes = list ? list->find("nodes") : nullptr;
    if (!nodes || !nodes->is_array()) co_return decode_failure();
    for (const auto& node : nodes->as_array()) {
      if (!node.is_object()) co_return decode_failure();
      // A copy, because later comment pages replace it. Without `comments` it stays null, and
      // append_comments then fails the read.
      json::Value connection;
      if (const json::Value* c = node.find("comments")) connection = *c;
      json::Value bare = node;
      // The node holds a connection object where the thread type reads a list. An empty list lets
      // the thread decode, and the comments are added page by page below.
      bare.as_object().set("comments", json::Value(json::Array{}));
      auto thread = json::read_parsed<api::ChangeRequestReviewThread>(std::move(bare));
      if (!thread) co_return decode_failure();
      std::set<std::string> comment_cursors;
      for (;;) {
        if (!append_comments(connection, *thread)) co_return decode_failure();
        auto next = next_page_cursor(&connection, comment_cursors);
        if (!next) co_return std::unexpected(next.error());
        if (std::holds_alternative<EndOfList>(*next)) break;
        // A thread of 250 comments brings 100 in its node; two runs here then fetch 100 and 50.
        auto more = co_await run_graphql_request(
            runner, thread_comments_query, comment_page_variables(thread->id, std::get<std::string>(*next)), budget);
        if (!more) co_return std::unexpected(more.error());
        const json::Value* c = at_path(&*more, {"data", "node", "comments"});
        // Copied out because `more` ends with this round. A reply without the connection leaves
        // null, which fails at the top of the loop.
        connection = c ? *c : json::Value();
      }
      threads.push_back(std::move(*thread));
    }
    // `list` points into `page`, so the cursor is read before the next round replaces that reply.
    auto next = next_page_cursor(list, thread_cursors);
    if (!next) co_return std::unexpected(next.error());
    if (std::holds_alternative<EndOfList>(*next)) co_return threads;
    after = json::Value(std::get<std::string>(*next));
  }
}

}  // namespace tessarin::engine::source_control
