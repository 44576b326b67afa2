// Reading every review thread of a pull request over a scripted gh that
// plays GitHub's GraphQL paging: the number of requests a read costs, the
// order of what it returns, the cursor and reply checks that end it, the
// shared byte budget, and the JSON form of threads and comments.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/source_control/review_threads.hpp"
#include "support/scripted_command_runner.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::engine::source_control {
namespace {

using Kind = SourceControlErrorKind;

// The default of read below. It splits into owner o, name r and number 7, which the checks on the
// query variables expect, so a change here has to be made there too.
const std::string pr_url = "https://github.com/o/r/pull/7";

// The cursor is used only when more is true; a last page carries a null endCursor. The text is
// pasted in unescaped, so a cursor must hold no quote or backslash.
std::string page_info(bool more, const std::string& cursor) {
  return more ? R"({"hasNextPage":true,"endCursor":")" + cursor + "\"}" : R"({"hasNextPage":false,"endCursor":null})";
}

// Ids join the thread and the index, as in t3-c12, so a comment filed under the wrong thread or
// out of order shows in its id. The url carries the index alone and repeats across threads.
std::string comment(const std::string& thread, std::size_t n) {
  return R"({"id":")" + thread + "-c" + std::to_string(n) + R"(","url":"https://github.com/o/r/pull/7#c)" +
         std::to_string(n) + R"(","body":"b","createdAt":"2026-01-01T00:00:00Z","author":{"login":"octo"},)" +
         R"("viewerDidAuthor":false,"replyTo":null})";
}

// A comment connection of `thread` from `from`, 100 at most.
std::string comments_page(const std::string& thread, std::size_t total, std::size_t from) {
  std::string nodes;
  // With a total of 230 the pages run from 0 to 99, 100 to 199 and 200 to 229. A total of 0 leaves
  // nodes empty and to equal to total, so the page reports no more.
  const auto to = std::min(total, from + 100);
  for (auto i = from; i < to; ++i) nodes += (nodes.empty() ? "" : ",") + comment(thread, i);
  // The cursor names its thread and the index of the next comment, such as c:t0:100, which lets
  // answer check that it comes back together with the right thread id.
  return R"({"pageInfo":)" + page_info(to < total, "c:" + thread + ":" + std::to_string(to)) + R"(,"nodes":[)" +
         nodes + "]}";
}

// GitHub with `threads` threads of `comments` comments each, pages of 100.
struct PagedGithub {
  std::size_t threads = 0;
  std::size_t comments = 0;
  int thread_requests = 0;
  int comment_requests = 0;

  // Serves both queries, told apart by their exact text. Threads arrive with the first page of
  // their comments, so only later comment pages are asked for separately. The position is held in
  // the cursors and not in this struct, whose counters merely record what was asked.
  RunResult answer(const CommandRequest& r) {
    EXPECT_EQ(r.args, (std::vector<std::string>{"api", "graphql", "--input", "-"}));
    auto body = json::parse(r.stdin_bytes.value_or(""));
    EXPECT_TRUE(body);
    const auto& query = body->find("query")->as_string();
    const auto& vars = *body->find("variables");
    const auto* after = vars.find("after");
    if (query == review_threads_query) {
      ++thread_requests;
      // The 37 characters end just inside the "after" key, whose value differs from page to page.
      // The comparison is of text, so it also fixes the order of owner, name and number.
      EXPECT_EQ(json::write(vars).substr(0, 37), R"({"owner":"o","name":"r","number":7,"a)");
      // The first request sends a null cursor and starts at 0. Later ones send back t:100, which
      // loses its two-character prefix and resumes at thread 100.
      std::size_t from = after->is_null() ? 0 : std::stoul(after->as_string().substr(2));
      const auto to = std::min(threads, from + 100);
      std::string nodes;
      for (auto i = from; i < to; ++i) {
        auto id = "t" + std::to_string(i);
        nodes += std::string(nodes.empty() ? "" : ",") + R"({"id":")" + id +
                 R"(","isResolved":false,"isOutdated":false,"path":"a.cpp","line":3,"startLine":null,)" +
                 R"("originalLine":3,"originalStartLine":null,"diffSide":"RIGHT","startDiffSide":null,"comments":)" +
                 comments_page(id, comments, 0) + "}";
      }
      return test::gh_success(R"({"data":{"repository":{"pullRequest":{"reviewThreads":{"pageInfo":)" +
                              page_info(to < threads, "t:" + std::to_string(to)) + R"(,"nodes":[)" + nodes +
                              "]}}}}}");
    }
    EXPECT_EQ(query, thread_comments_query);
    ++comment_requests;
    auto cursor = after->as_string();  // c:<thread>:<offset>
    // In c:t0:100 the last colon is at index 4. The two characters from index 2 give t0, which
    // must equal the id variable, and what follows the colon gives offset 100.
    auto colon = cursor.rfind(':');
    auto thread = vars.find("id")->as_string();
    EXPECT_EQ(cursor.substr(2, colon - 2), thread);
    return test::gh_success(R"({"data":{"node":{"comments":)" +
                            comments_page(thread, comments, std::stoul(cursor.substr(colon + 1))) + "}}}");
  }
};

// Tests may replace runner before a read; read uses whichever one is current and waits for the
// result, so each test body stays free of coroutines.
struct Threads : test::SimulatedRuntime {
  std::shared_ptr<test::ScriptedCommandRunner> runner = std::make_shared<test::ScriptedCommandRunner>();

  std::expected<std::vector<api::ChangeRequestReviewThread>, SourceControlError> read(std::string url = pr_url) {
    auto handle = start([&]() { return fetch_review_threads(*runner, url); });
    auto result = finish(handle);
    // There are two layers: the outer one says whether the task came to its end, the inner one is
    // the outcome of the read. Without the outer one the test is marked failed and a default error
    // is returned.
    EXPECT_TRUE(result);
    return result ? std::move(*result) : std::unexpected(SourceControlError{});
  }
};

TEST_F(Threads, PagesOfThreadsAndOfCommentsCostOneRequestEach) {
  struct Case {
    std::size_t threads, comments;
    int thread_requests, comment_requests;
  };
  // 250 threads fill pages of 100, 100 and 50, hence three requests. One thread of 230 comments
  // brings 100 along and needs two more pages; three threads of 201 need two each, six in all.
  // Exactly 100 or 200 items must not cost an extra empty page, and no threads at all still cost
  // one request.
  const std::vector<Case> cases = {
      {0, 0, 1, 0},   {250, 1, 3, 0}, {1, 230, 1, 2}, {100, 100, 1, 0},
      {101, 0, 2, 0}, {3, 201, 1, 6}, {200, 2, 2, 0},
  };
  for (const auto& c : cases) {
    PagedGithub github{c.threads, c.comments};
    runner = std::make_shared<test::ScriptedCommandRunner>([&](const CommandRequest& r) { return github.answer(r); });
    auto threads = read();
    ASSERT_TRUE(threads) << c.threads << "/" << c.comments;
    EXPECT_EQ(github.thread_requests, c.thread_requests) << c.threads << "/" << c.comments;
    EXPECT_EQ(github.comment_requests, c.comment_requests) << c.threads << "/" << c.comments;
    // The sizes are asserted before the loops index into the result, so a short read fails here
    // and not by reading past the end.
    ASSERT_EQ(threads->size(), c.threads);
    for (std::size_t t = 0; t < c.threads; ++t) {
      const auto& thread = (*threads)[t];
      ASSERT_EQ(thread.id, "t" + std::to_string(t));
      ASSERT_EQ(thread.comments.size(), c.comments) << thread.id;
      for (std::size_t i = 0; i < c.comments; ++i)
        ASSERT_EQ(thread.comments[i].id, thread.id + "-c" + std::to_string(i));
    }
  }
}

TEST_F(Threads, ABadCursorOrReplyEndsTheWholeRead) {
  // Only id and comments are given. The failing comment page case uses the same sparse shape and
  // still reaches its second request, which shows that the members left out are not what the
  // reader refuses.
  const std::string thread_ok =
      R"({"id":"t0","comments":{"pageInfo":{"hasNextPage":false},"nodes":[{"id":"c0"}]}})";
  auto thread_page = [](std::string info, std::string nodes) {
    return R"({"data":{"repository":{"pullRequest":{"reviewThreads":{"pageInfo":)" + info + R"(,"nodes":[)" + nodes +
           "]}}}}}";
  };
  struct Case {
    std::string name;
    // The number of replies is also the number of requests expected, so a read that stops too
    // early or asks once more fails the case.
    std::vector<RunResult> replies;
    Kind kind;
  };
  // The repeated cursor needs two replies: x is acceptable once, and its return on the second page
  // must end the read, which would otherwise ask for the same page for ever. A failing comment
  // page ends the read with the kind of that failure, although the threads themselves had arrived.
  const std::vector<Case> cases = {
      {"more without a cursor", {test::gh_success(thread_page(R"({"hasNextPage":true,"endCursor":null})", thread_ok))},
       Kind::Decode},
      {"cursor of 257 bytes",
       {test::gh_success(thread_page(R"({"hasNextPage":true,"endCursor":")" + std::string(257, 'a') + "\"}", thread_ok))},
       Kind::Decode},
      {"cursor with a space", {test::gh_success(thread_page(R"({"hasNextPage":true,"endCursor":"a b"})", thread_ok))},
       Kind::Decode},
      {"cursor repeated",
       {test::gh_success(thread_page(R"({"hasNextPage":true,"endCursor":"x"})", thread_ok)),
        test::gh_success(thread_page(R"({"hasNextPage":true,"endCursor":"x"})", ""))},
       Kind::Decode},
      {"hasNextPage missing", {test::gh_success(thread_page(R"({"endCursor":"x"})", thread_ok))}, Kind::Decode},
      {"errors, even empty", {test::gh_success(R"({"errors":[],"data":null})")}, Kind::Decode},
      {"null thread node", {test::gh_success(thread_page(R"({"hasNextPage":false})", "null"))}, Kind::Decode},
      {"null comment",
       {test::gh_success(thread_page(R"({"hasNextPage":false})",
                                     R"({"id":"t0","comments":{"pageInfo":{"hasNextPage":false},"nodes":[null]}})"))},
       Kind::Decode},
      {"thread without comments", {test::gh_success(thread_page(R"({"hasNextPage":false})", R"({"id":"t0"})"))},
       Kind::Decode},
      {"thread of the wrong type",
       {test::gh_success(thread_page(R"({"hasNextPage":false})",
                                     R"({"id":"t0","isResolved":"no","comments":{"pageInfo":{"hasNextPage":false},"nodes":[]}})"))},
       Kind::Decode},
      {"no pull request", {test::gh_success(R"({"data":{"repository":{"pullRequest":null}}})")}, Kind::Decode},
      {"not JSON", {test::gh_success("<html>")}, Kind::Decode},
      {"a failing comment page",
       {test::gh_success(thread_page(
            R"({"hasNextPage":false})",
            R"({"id":"t0","comments":{"pageInfo":{"hasNextPage":true,"endCursor":"c1"},"nodes":[{"id":"c0"}]}})")),
        test::gh_failure("API rate limit exceeded")},
       Kind::RateLimited},
      {"signed out", {test::gh_failure("To get started with GitHub CLI, please run:  gh auth login")},
       Kind::Authentication},
      {"gh missing", {std::unexpected(RunError{RunErrorKind::Io, ENOENT})}, Kind::CliUnavailable},
      {"cut reply", {CommandOutput{std::string(100, ' '), {}, true, true}}, Kind::Decode},
  };
  for (const auto& c : cases) {
    runner = std::make_shared<test::ScriptedCommandRunner>();
    for (const auto& r : c.replies) runner->queue(r);
    auto threads = read();
    ASSERT_FALSE(threads) << c.name;
    EXPECT_EQ(threads.error().kind, c.kind) << c.name;
    EXPECT_EQ(runner->requests.size(), c.replies.size()) << c.name;
  }
}

TEST_F(Threads, AllRepliesOfOneReadShareEightMebibytes) {
  // Each page brings one thread whose comment body is a mebibyte less a
  // little; the ninth page passes the budget.
  const std::string body(1024 * 1024 - 512, 'x');
  int pages = 0;
  int last_page = 0;
  runner = std::make_shared<test::ScriptedCommandRunner>([&](const CommandRequest&) -> RunResult {
    ++pages;
    // Each cursor is new, p1, p2 and so on, because a repeated one would end the read with the
    // same Decode kind and hide whether the budget works.
    auto info = pages == last_page ? std::string(R"({"hasNextPage":false})")
                                   : R"({"hasNextPage":true,"endCursor":"p)" + std::to_string(pages) + "\"}";
    return test::gh_success(R"({"data":{"repository":{"pullRequest":{"reviewThreads":{"pageInfo":)" + info +
                            R"(,"nodes":[{"id":"t)" + std::to_string(pages) +
                            R"(","comments":{"pageInfo":{"hasNextPage":false},"nodes":[{"body":")" + body +
                            "\"}]}}]}}}}}");
  });
  // Eight bodies of 1,048,064 bytes make 8,384,512, which leaves 4,096 of the 8,388,608 bytes for
  // the JSON around them, 512 a page.
  last_page = 8;
  auto eight = read();
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->size(), 8u);

  pages = 0;
  // The ninth page is marked as the last and is well formed, so its size is the only ground for
  // refusing it. That nine pages are reached also shows that the budget starts afresh with each
  // read.
  last_page = 9;
  auto nine = read();
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().kind, Kind::Decode);
  EXPECT_EQ(pages, 9);
}

TEST_F(Threads, NullMembersReadAsMissingAndAbsentOptionalsAreWrittenAsNull) {
  runner->queue(test::gh_success(
      R"({"data":{"repository":{"pullRequest":{"reviewThreads":{"pageInfo":{"hasNextPage":false,"endCursor":null},)"
      R"("nodes":[{"id":"t0","isResolved":true,"path":"src/a.cpp","line":null,"startLine":4,"diffSide":"LEFT",)"
      R"("startDiffSide":null,"comments":{"pageInfo":{"hasNextPage":false},"nodes":[)"
      R"({"id":"c0","author":null,"body":null,"replyTo":null,"viewerDidAuthor":true,"extra":1},)"
      R"({"id":"c1","author":{"login":"hubot"},"body":"yes","replyTo":{"id":"c0"}}]}}]}}}}})"));
  auto threads = read();
  ASSERT_TRUE(threads);
  ASSERT_EQ(threads->size(), 1u);
  const auto& t = threads->front();
  ASSERT_EQ(t.comments.size(), 2u);
  EXPECT_EQ(t.comments[0].author.login, "");
  EXPECT_EQ(t.comments[0].body, "");
  EXPECT_TRUE(t.comments[0].viewer_did_author);
  EXPECT_EQ(t.comments[1].reply_to, api::ChangeRequestCommentReference{"c0"});
  // Members are written in the record's own order, not that of the reply. The unknown member extra
  // is gone, and isOutdated, which the reply never gave, is written as false.
  EXPECT_EQ(json::write(t),
            R"({"id":"t0","isResolved":true,"isOutdated":false,"path":"src/a.cpp","line":null,"startLine":4,)"
            R"("originalLine":null,"originalStartLine":null,"diffSide":"LEFT","startDiffSide":null,"comments":[)"
            R"({"id":"c0","url":"","replyTo":null,"viewerDidAuthor":true,"author":{"login":""},"body":"",)"
            R"("state":"","createdAt":"","submittedAt":""},)"
            R"({"id":"c1","url":"","replyTo":{"id":"c0"},"viewerDidAuthor":false,"author":{"login":"hubot"},)"
            R"("body":"yes","state":"","createdAt":"","submittedAt":""}]})");
  // The reply reached gh as the one JSON body on standard input.
  auto sent = json::parse(*runner->requests.at(0).stdin_bytes);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->as_object().entries.at(0).key, "query");
  EXPECT_EQ(json::write(*sent->find("variables")), R"({"owner":"o","name":"r","number":7,"after":null})");
}

TEST(ThreadRecords, ReadersRefuseRepeatsAndWrongTypes) {
  struct Case {
    std::string text;
    bool ok;
  };
  // These readers are stricter than the read from GitHub above: a null author is refused here,
  // while there it becomes an empty login. Unknown members are passed over in both.
  const std::vector<Case> cases = {
      {R"({"id":"a","id":"b"})", false},          {R"({"line":-1})", false},
      {R"({"line":"3"})", false},                 {R"({"isOutdated":null})", false},
      {R"({"comments":[{"author":null}]})", false}, {R"({"comments":[{"author":{"login":"x"}}]})", true},
      {R"({"unknown":[1,2]})", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::read<api::ChangeRequestReviewThread>(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
}  // namespace tessarin::engine::source_control
