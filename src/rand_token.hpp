#pragma once

#include <cstddef>
#include <string>

namespace brevalo {

// n bytes from the kernel's CSPRNG as 2n lowercase hex digits; empty if the draw fails.
std::string randToken(std::size_t n);

} // namespace brevalo
