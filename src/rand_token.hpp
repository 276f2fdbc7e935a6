#pragma once

#include <boost/system/result.hpp>

#include <cstddef>
#include <string>

namespace brevalo {

// n bytes from the kernel's CSPRNG as 2n lowercase hex digits.
boost::system::result<std::string> randToken(std::size_t n);

} // namespace brevalo
