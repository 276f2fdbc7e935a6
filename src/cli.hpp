#pragma once

#include "config.hpp"

#include <span>
#include <string>
#include <string_view>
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

// One option as the usage listing, the manual page and the README's option table describe it,
// so that the three are made from the same words and cannot disagree.
struct optionText {
    std::string_view name;
    std::string_view help;          // the usage listing's line, without the default
    std::string_view defaultValue;  // what the parser fills in when the option is not given
    std::string_view fallback;      // what start-up fills in instead, for options without a default
    std::string_view details;       // a sentence more for the manual and the README; `x` is literal
};

// In the order the usage listing shows them.
std::span<const optionText> optionTexts();

// The help text as the usage listing prints it: the help and, when there is one, the default.
std::string helpLine(const optionText& o);

// Overwrites the value of every -token option in the process's own argument memory, so
// that ps and /proc/PID/cmdline no longer show it. Call after the value has been copied.
void hideToken(int argc, char** argv);

} // namespace brevalo
