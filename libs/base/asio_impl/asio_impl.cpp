// The one translation unit that compiles Asio's and Beast's implementation
// (separate compilation keeps these heavy headers out of every other file).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
