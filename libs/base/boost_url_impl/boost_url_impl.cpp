// Boost.URL's sources, compiled once for the whole tree (see
// libs/base/CMakeLists.txt). Its own code trips GCC's optimised
// null-dereference analysis, which is not ours to act on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wnull-dereference"
#endif
#include <boost/url/src.hpp>
