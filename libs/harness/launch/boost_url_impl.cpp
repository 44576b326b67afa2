// Boost.URL ships as a compiled library that Debian does not package; its
// sources are built once, here.
#include <boost/url/src.hpp>
