#include "api/change_requests/change_request_page.hpp"

#include <array>

#include "base/json/codec.hpp"

namespace tessarin::api {

namespace {
constexpr std::array<std::string_view, 6> ci_state_names = {"noChecks", "pending", "passed",
                                                            "skipped",  "failed",  "unknown"};
}

Result<CiStateText> parse_ci_state(std::string_view text) {
  for (std::size_t i = 0; i < ci_state_names.size(); ++i)
    if (ci_state_names[i] == text) return CiStateText{static_cast<CiState>(i)};
  return CiStateText{CiState::Unknown};
}

std::string format_ci_state(const CiStateText& state) {
  auto i = static_cast<std::size_t>(state.state);
  return std::string(i < ci_state_names.size() ? ci_state_names[i] : ci_state_names.back());
}

std::pair<std::string, std::string> to_json_text(const ChangeRequestListItem& item) {
  return {item.url, json::write(item)};
}

Result<ChangeRequestListItem> item_from_json_text(std::string_view text) {
  return json::read<ChangeRequestListItem>(text);
}

}  // namespace tessarin::api
