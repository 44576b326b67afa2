#include "engine/previews/coordinator_url.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

namespace tessarin::engine::previews {

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

Result<std::string> coordinator_url(std::string_view base_url, std::string_view org_id, std::string_view device_id) {
  auto parsed = boost::urls::parse_absolute_uri(base_url);
  if (!parsed) return fail(parsed.error().message());
  boost::urls::url url(*parsed);
  const auto scheme = url.scheme();
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss" && scheme != "ftp")
    return fail("invalid preview coordinator URL");
  if (!url.has_authority() || url.host().empty()) return fail("invalid preview coordinator URL");
  const bool tls = scheme == "https";
  url.set_scheme(tls ? "wss" : "ws");
  if (!tls && !is_loopback_host(url.host()))
    return fail("the preview coordinator needs https unless it runs on this computer");
  url.set_path("/preview/" + std::string(org_id) + "/ws");
  url.remove_query();
  url.remove_fragment();
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  url.set_encoded_query("device=" + boost::urls::encode(device_id, boost::urls::unreserved_chars, form));
  return std::string(url.buffer());
}

}  // namespace tessarin::engine::previews
