/*
 * Reads a JSON viewport into a preset, a whole CSS px width or nothing; numbers and number texts
 * share one range check, and all refusals share one text.
 */
#include "api/design/design_params.hpp"

#include <charconv>
#include <cmath>

#include "base/text/unicode.hpp"

namespace tessarin::api::design {

namespace {

Result<std::optional<DesignViewport>> width_of(double n) {
  // The negated form also refuses NaN, which fails both comparisons. Checking before rounding
  // refuses 239.6, though it would round to 240; 768.5 becomes 769.
  if (!(n >= 240.0 && n <= 3840.0)) return fail(std::string(viewport_refusal));
  return DesignViewport(static_cast<std::uint32_t>(std::round(n)));
}

}  // namespace

Result<std::optional<DesignViewport>> read_viewport(const std::optional<json::Value>& value) {
  if (!value || value->is_null()) return std::optional<DesignViewport>();
  if (value->is_number()) {
    const auto& v = *value;
    const double n = v.kind() == json::Kind::UInt  ? static_cast<double>(v.as_uint())
                     : v.kind() == json::Kind::Int ? static_cast<double>(v.as_int())
                                                          : v.as_float();
    return width_of(n);
  }
  if (!value->is_string()) return fail(std::string(viewport_refusal));
  auto word = text::ascii_lower(text::trim(value->as_string()));
  if (word == "fit") return DesignViewport(ViewportPreset::Fit);
  if (word == "desktop") return DesignViewport(ViewportPreset::Desktop);
  if (word == "tablet") return DesignViewport(ViewportPreset::Tablet);
  if (word == "mobile") return DesignViewport(ViewportPreset::Mobile);
  std::string_view rest = word;
  while (rest.ends_with("px")) rest.remove_suffix(2);
  // from_chars accepts no leading plus sign, so "+800" would otherwise be refused.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  double n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n, std::chars_format::general);
  // The number must use up the whole text: "800 px" leaves "800 ", parsing stops at the blank and
  // it is refused, while "1e3px" gives 1000.
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || !std::isfinite(n))
    return fail(std::string(viewport_refusal));
  return width_of(n);
}

}  // namespace tessarin::api::design
