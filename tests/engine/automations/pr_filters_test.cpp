// The pull-request filters: each field's compared texts, "@me", case only
// where it is ignored, the operators, and expressions RE2 refuses.
#include <gtest/gtest.h>

#include "engine/automations/pr_filters.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;
using api::FilterField;
using api::FilterOp;

// Applies each filter alone to three pull requests and compares the answers with a table, then
// covers the empty filter list, a missing login and two filters together. The pull requests differ
// in title, author, labels and draft state, so that a filter which matched everything or nothing
// would show up in most rows. Each call takes the filters, one pull request and the optional login
// that "@me" stands for.
TEST(PrFiltersTest, FieldsOperatorsAndTheSignedInUser) {
  // "Octo" and "MEMBER" differ in case from the login "octo" and the filter value "member", so
  // those rows pass only if case is ignored there.
  PullRequestInfo mine{.title = "Fix the parser", .author = "Octo", .author_association = "MEMBER", .base = "main",
                       .head = "fix/parser", .labels = {"ready"}};
  PullRequestInfo theirs{.title = "WIP: docs", .author = "someone", .base = "main", .head = "docs",
                         .labels = {"wip"}, .draft = true};
  // Base, head, labels and association stay empty here. That shows how absent values compare: no
  // labels satisfies NotOneOf, and an empty base equals a filter that has no values.
  PullRequestInfo bare{.title = "x", .author = "z"};
  struct Case {
    const char* name;
    api::Filter filter;
    bool mine, theirs, bare;
  };
  // Title comparison keeps case, so "fix" is not found in "Fix the parser" while "Fix" is. The
  // lone "(" is an unclosed group, which gives a plain false rather than an error.
  const std::vector<Case> cases = {
      {"author is me, any case", {FilterField::Author, FilterOp::Equals, std::string("@me")}, true, false, false},
      {"title contains, case kept", {FilterField::Title, FilterOp::Contains, std::string("fix")}, false, false, false},
      {"title contains", {FilterField::Title, FilterOp::Contains, std::string("Fix")}, true, false, false},
      {"head starts with", {FilterField::Head, FilterOp::StartsWith, std::string("fix/")}, true, false, false},
      {"labels not wip", {FilterField::Labels, FilterOp::NotOneOf, std::vector<std::string>{"wip"}}, true, false, true},
      {"labels one of", {FilterField::Labels, FilterOp::OneOf, std::vector<std::string>{"ready", "go"}}, true, false,
       false},
      {"not a draft", {FilterField::Draft, FilterOp::Equals, false}, true, false, true},
      {"association", {FilterField::AuthorAssociation, FilterOp::OneOf, std::vector<std::string>{"member", "OWNER"}},
       true, false, false},
      {"an expression", {FilterField::Title, FilterOp::Matches, std::string("^WIP")}, false, true, false},
      {"a refused expression matches nothing", {FilterField::Title, FilterOp::Matches, std::string("(")}, false, false,
       false},
      {"no values: the empty text", {FilterField::Base, FilterOp::Equals, std::vector<std::string>{}}, false, false,
       true},
  };
  const std::optional<std::string> login = "octo";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<api::Filter> one{c.filter};
    EXPECT_EQ(pr_matches_filters(one, mine, login), c.mine);
    EXPECT_EQ(pr_matches_filters(one, theirs, login), c.theirs);
    EXPECT_EQ(pr_matches_filters(one, bare, login), c.bare);
  }
  // With no filters there is nothing to fail, so even the barest pull request matches without a
  // login.
  EXPECT_TRUE(pr_matches_filters({}, bare, std::nullopt));
  // Without a login "@me" is compared as written.
  const std::vector<api::Filter> me{{FilterField::Author, FilterOp::Equals, std::string("@me")}};
  // The author "Octo" is compared with the literal text "@me" and differs.
  EXPECT_FALSE(pr_matches_filters(me, mine, std::nullopt));
  // Every filter must match.
  const std::vector<api::Filter> both{{FilterField::Base, FilterOp::Equals, std::string("main")},
                                      {FilterField::Draft, FilterOp::Equals, true}};
  // Both have the base "main", but mine is not a draft, so its second filter fails.
  EXPECT_FALSE(pr_matches_filters(both, mine, login));
  EXPECT_TRUE(pr_matches_filters(both, theirs, login));
}

}  // namespace
}  // namespace tessarin::engine::automations
