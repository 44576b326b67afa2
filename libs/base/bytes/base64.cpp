#include "base/bytes/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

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

void base64_encode_to(std::string_view bytes, char* out) {
  // EVP_EncodeBlock ends its output with a NUL, which the caller's room need
  // not hold: the input goes in steps whose output falls on whole quads and
  // the last quad is written apart.
  constexpr std::size_t step = 3 * 64 * 1024;
  auto* to = reinterpret_cast<unsigned char*>(out);
  const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 3) {
    // Leaves at least one byte for the last step, so every step but the last
    // is followed by output that overwrites its NUL.
    const std::size_t n = std::min(step, (left - 1) / 3 * 3);
    EVP_EncodeBlock(to, from, static_cast<int>(n));
    to += n / 3 * 4;
    from += n;
    left -= n;
  }
  if (left > 0) {
    unsigned char last[5];
    EVP_EncodeBlock(last, from, static_cast<int>(left));
    std::memcpy(to, last, 4);
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // The size given is the one used: GCC 12's resize_and_overwrite may hand
  // the operation more room than was asked for.
  const std::size_t size = base64_encoded_size(bytes.size());
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    base64_encode_to(bytes, p);
    return size;
  });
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
