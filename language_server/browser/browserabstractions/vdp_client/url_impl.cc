// The compiled part of the header-only URL library, built once here.
#include <boost/url/src.hpp>
