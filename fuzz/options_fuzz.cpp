// The command line: the input split on NUL bytes into the arguments, the first being the
// program's name.
#include "cli.hpp"

#include "check.hpp"

#include <string>
#include <vector>

using namespace brevalo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    for (std::size_t start = 0; start <= input.size();) {
        auto end = std::min(input.find('\0', start), input.size());
        args.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }

    auto result = parseOptions(args);
    if (result.exit) {
        // Help exits with 0 and the listing alone; a mistake with 2, a line and the listing.
        auto listing = usage(args[0]);
        FUZZ_CHECK(result.status == 0 || result.status == 2);
        FUZZ_CHECK(result.message.ends_with(listing));
        if (result.status == 0) FUZZ_CHECK(result.message == listing);
        if (result.status == 2) {
            auto line = result.message.substr(0, result.message.size() - listing.size());
            FUZZ_CHECK(line.starts_with("flag provided but not defined: -") ||
                       line.starts_with("flag needs an argument: -") ||
                       line.starts_with("bad flag syntax: "));
            FUZZ_CHECK(line.ends_with("\n"));
        }
        return 0;
    }
    FUZZ_CHECK(result.status == 0 && result.message.empty());
    FUZZ_CHECK(!result.settings.listen.empty());

    // Hiding the token blanks its value in place and leaves every other option as it was.
    std::vector<std::string> hidden = args;
    std::vector<char*> argv;
    for (auto& a : hidden) argv.push_back(a.data());
    argv.push_back(nullptr);
    hideToken(static_cast<int>(hidden.size()), argv.data());
    auto again = parseOptions(hidden);
    FUZZ_CHECK(!again.exit);
    FUZZ_CHECK(again.settings.listen == result.settings.listen);
    FUZZ_CHECK(again.settings.root == result.settings.root);
    FUZZ_CHECK(again.settings.shell == result.settings.shell);
    FUZZ_CHECK(again.settings.token == std::string(result.settings.token.size(), ' '));
    return 0;
}
