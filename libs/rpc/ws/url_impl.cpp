// Boost.URL ships as sources; this is the one place they are compiled. Its
// own code trips GCC's optimised null-dereference analysis, which is not
// ours to act on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wnull-dereference"
#endif
#include <boost/url/src.hpp>
