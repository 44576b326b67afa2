/*
 * Supplies the escaping and percent-encoding that link finders use to rebuild a canonical link,
 * with Boost.URL doing the encoding and decoding. Any change to the escaped characters or the kept
 * sets changes which links are recognised.
 */
#include "proto/mentions/link_text.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace tessarin::proto::mentions {

namespace urls = boost::urls;

namespace {
// The slash is kept so that a path's components stay separated in the encoded form.
constexpr urls::grammar::lut_chars file_path_chars = urls::unreserved_chars + urls::grammar::lut_chars('/');
constexpr urls::grammar::lut_chars skill_path_chars = file_path_chars + urls::grammar::lut_chars(':');
}  // namespace

std::string escape_link_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '[' || c == ']' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

std::string relax_backticks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the backslash is dropped; the backtick is copied on the next turn.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '`') continue;
    out += text[i];
  }
  return out;
}

std::string encode_file_path(std::string_view path) { return urls::encode(path, file_path_chars); }

std::string encode_skill_path(std::string_view path) { return urls::encode(path, skill_path_chars); }

std::optional<std::string> percent_decode(std::string_view text) {
  // The view is created only if every escape is well formed, which decode relies on.
  auto checked = urls::make_pct_string_view(text);
  if (!checked) return std::nullopt;
  return checked->decode();
}

}  // namespace tessarin::proto::mentions
