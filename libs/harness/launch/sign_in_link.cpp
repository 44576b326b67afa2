/*
 * Finds a link in free text, cuts it at white space, trims closing punctuation and rebuilds it
 * from its parsed parts. Only the earliest link is tried: if it does not parse, a later one is not
 * looked at.
 */
#include "harness/launch/sign_in_link.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::harness::acp {

std::optional<std::string> extract_url(std::string_view text) {
  auto https = text.find("https://");
  auto http = text.find("http://");
  // Neither prefix contains the other, so both are searched. `npos` is the largest value, so the
  // minimum is the earlier hit, or `npos` when both are missing.
  auto start = std::min(https, http);
  if (start == std::string_view::npos) return std::nullopt;
  auto end = start;
  while (end < text.size()) {
    // Stepping by whole code points lets non-ASCII white space end the link too.
    const auto cp = text::code_point_at(text, end);
    if (text::is_white_space(cp.value)) break;
    end += cp.size;
  }
  auto candidate = text.substr(start, end - start);
  while (!candidate.empty() && std::string_view(".,;)]}").find(candidate.back()) != std::string_view::npos)
    candidate.remove_suffix(1);
  auto parsed = boost::urls::parse_absolute_uri(candidate);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  const auto& url = *parsed;
  // The written form browsers use: lower-case scheme and host, and "/" for
  // an empty path.
  std::string out = text::ascii_lower(url.scheme()) + "://";
  if (url.has_userinfo()) out += std::string(url.encoded_userinfo()) + "@";
  out += text::ascii_lower(url.encoded_host_and_port());
  out += url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
  if (url.has_query()) out += "?" + std::string(url.encoded_query());
  if (url.has_fragment()) out += "#" + std::string(url.encoded_fragment());
  return out;
}

}  // namespace tessarin::harness::acp
