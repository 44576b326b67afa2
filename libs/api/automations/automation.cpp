#include "api/automations/automation.hpp"

namespace tessarin::api::automations {

std::string_view filter_field_display(FilterField field) {
  switch (field) {
    case FilterField::Author: return "Author";
    case FilterField::Title: return "Title";
    case FilterField::Body: return "Body";
    case FilterField::Base: return "Base";
    case FilterField::Head: return "Head";
    case FilterField::Labels: return "Labels";
    case FilterField::Draft: return "Draft";
    case FilterField::Merged: return "Merged";
    case FilterField::AuthorAssociation: return "AuthorAssociation";
  }
  return "Field";
}

std::vector<std::string> filter_value_texts(const FilterValue& value) {
  if (const bool* flag = std::get_if<bool>(&value)) return {*flag ? "true" : "false"};
  if (const std::string* text = std::get_if<std::string>(&value)) return {*text};
  return std::get<std::vector<std::string>>(value);
}

std::vector<Filter> default_pr_trigger_filters() {
  return {Filter{.field = FilterField::AuthorAssociation,
                 .op = FilterOp::OneOf,
                 .value = FilterValue{std::vector<std::string>{"OWNER", "MEMBER", "COLLABORATOR"}}}};
}

}  // namespace tessarin::api::automations
