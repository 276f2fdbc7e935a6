#pragma once

#include "config.hpp"

#include <string>
#include <vector>

namespace brevalo {

// The outcome of reading the command line: settings to run with, or a listing to print
// on standard error and a status to exit with.
struct cliResult {
    config settings;      // the options as given; empty where not given (listen has its default)
    bool exit = false;
    int status = 0;
    std::string message;  // for standard error when exit is set
};

// Options are -name value, -name=value, or the same with two dashes. Parsing stops at the
// first argument that is not an option, or after "--".
cliResult parseOptions(const std::vector<std::string>& args);

std::string usage(const std::string& program);

// Overwrites the value of every -token option in the process's own argument memory, so
// that ps and /proc/PID/cmdline no longer show it. Call after the value has been copied.
void hideToken(int argc, char** argv);

} // namespace brevalo
