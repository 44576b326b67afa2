#include "base/bytes/base64.hpp"

#include <openssl/evp.h>

#include <array>

namespace tessarin::bytes {
namespace {

constexpr auto alphabet_table = [] {
  std::array<bool, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  table['+'] = table['/'] = true;
  return table;
}();

}  // namespace

bool is_base64_char(char c) { return alphabet_table[static_cast<unsigned char>(c)]; }

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock ends its output with a NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool base64_decode_into(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  const std::string_view body = text.substr(0, text.size() - pad);
  // OpenSSL's block decoder takes "=" anywhere as a zero and trims white
  // space at both ends; both are refused here.
  if (body.find('=') != std::string_view::npos) return false;
  if (!body.empty() && (!is_base64_char(body.front()) || !is_base64_char(body.back()))) return false;
  out.resize(text.size() / 4 * 3);
  if (text.empty()) return true;
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return false;
  // The padding decodes as zero bytes that are not part of the data.
  out.resize(out.size() - pad);
  return true;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  if (!base64_decode_into(text, out)) return std::nullopt;
  return out;
}

std::optional<std::string> base64_decode_canonical(std::string_view text) {
  auto out = base64_decode(text);
  if (!out || base64_encode(*out) != text) return std::nullopt;
  return out;
}

std::optional<std::string> base64_decode_unpadded(std::string_view text) {
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  padded.append((4 - text.size() % 4) % 4, '=');
  return base64_decode_canonical(padded);
}

std::string base64url_encode(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.find_first_of("+/") != std::string_view::npos) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return base64_decode_unpadded(standard);
}

}  // namespace tessarin::bytes
