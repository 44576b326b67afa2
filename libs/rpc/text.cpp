/*
 * Escapes text for URLs through Boost.URL.
 */
#include "rpc/text.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace tessarin::rpc {

// Encode once only: "%" itself becomes "%25".
std::string percent_encode(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

}  // namespace tessarin::rpc
