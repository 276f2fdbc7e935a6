#include "io/failure_report.hpp"

#include "io/write_all.hpp"

#include <algorithm>
#include <unistd.h>

namespace brevalo {

namespace {

std::string reason(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of an unknown type";
    }
}

} // namespace

void reportFailure(const std::string& what, std::exception_ptr failure) noexcept {
    try {
        auto line = "unexpected failure in " + what + ": " + reason(failure);
        // One line, however the exception words it.
        std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        writeAll(STDERR_FILENO, line + '\n');
    } catch (...) {
        // No memory for the line: nothing more can be said.
    }
}

} // namespace brevalo
