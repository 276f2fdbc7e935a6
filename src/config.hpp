#pragma once

#include <string>
#include <string_view>

namespace brevalo {

inline constexpr std::string_view version = "0.2.0";

// The settings, filled once at start-up and read-only once serving begins.
struct config {
    std::string listen; // host:port
    std::string token;
    std::string root;   // the shells' working directory
    std::string shell;  // one program, never split into words
};

} // namespace brevalo
