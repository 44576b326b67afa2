#include "engine/automations/pr_filters.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "base/text/unicode.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

std::vector<std::string> compared_texts(api::FilterField field, const PullRequestInfo& pull) {
  switch (field) {
    case api::FilterField::Author: return {pull.author};
    case api::FilterField::Title: return {pull.title};
    case api::FilterField::Body: return {pull.body};
    case api::FilterField::Base: return {pull.base};
    case api::FilterField::Head: return {pull.head};
    case api::FilterField::Labels: return pull.labels;
    case api::FilterField::Draft: return {pull.draft ? "true" : "false"};
    case api::FilterField::Merged: return {pull.merged ? "true" : "false"};
    case api::FilterField::AuthorAssociation: return {pull.author_association.value_or("")};
  }
  return {};
}

bool matches(const api::Filter& filter, const PullRequestInfo& pull, const std::optional<std::string>& login) {
  std::vector<std::string> texts = compared_texts(filter.field, pull);
  std::vector<std::string> values = api::filter_value_texts(filter.value);
  const bool ignore_case =
      filter.field == api::FilterField::Author || filter.field == api::FilterField::AuthorAssociation;
  if (filter.field == api::FilterField::Author && login) {
    for (auto* list : {&texts, &values})
      for (std::string& t : *list)
        if (t == "@me") t = *login;
  }
  if (ignore_case && filter.op != api::FilterOp::Matches) {
    for (std::string& t : texts) t = text::ascii_lower(t);
    for (std::string& v : values) v = text::ascii_lower(v);
  } else if (ignore_case) {
    for (std::string& t : texts) t = text::ascii_lower(t);
  }
  const std::string first = values.empty() ? std::string() : values.front();
  const auto any = [&](auto&& test) { return std::any_of(texts.begin(), texts.end(), test); };
  const auto listed = [&](const std::string& t) { return std::find(values.begin(), values.end(), t) != values.end(); };
  switch (filter.op) {
    case api::FilterOp::Equals: return any([&](const std::string& t) { return t == first; });
    case api::FilterOp::Contains: return any([&](const std::string& t) { return t.find(first) != std::string::npos; });
    case api::FilterOp::StartsWith: return any([&](const std::string& t) { return t.starts_with(first); });
    case api::FilterOp::OneOf: return any(listed);
    case api::FilterOp::NotOneOf: return !any(listed);
    case api::FilterOp::Matches:
      for (const std::string& v : values) {
        const re2::RE2 pattern(v, re2::RE2::Quiet);
        if (!pattern.ok()) continue;
        if (any([&](const std::string& t) { return re2::RE2::PartialMatch(t, pattern); })) return true;
      }
      return false;
  }
  return false;
}

}  // namespace

bool pr_matches_filters(std::span<const api::Filter> filters, const PullRequestInfo& pull,
                        const std::optional<std::string>& login) {
  return std::all_of(filters.begin(), filters.end(), [&](const api::Filter& f) { return matches(f, pull, login); });
}

}  // namespace tessarin::engine::automations
