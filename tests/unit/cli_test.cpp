#include "cli.hpp"
#include "rand_token.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace brevalo {
namespace {

const std::string listing =
    "Usage of prog:\n"
    "  -listen string\n"
    "    \tlisten address (default \"127.0.0.1:8022\")\n"
    "  -root string\n"
    "    \tdefault working directory\n"
    "  -shell string\n"
    "    \tshell to run (default: $SHELL or sh)\n"
    "  -token string\n"
    "    \taccess token (random if empty)\n";

std::vector<std::string> withProgram(std::vector<std::string> args) {
    args.insert(args.begin(), "prog");
    return args;
}

TEST(Usage, IsTheExactListing) {
    EXPECT_EQ(usage("prog"), listing);
}

TEST(ParseOptions, ReadsValues) {
    struct testCase {
        std::vector<std::string> args;
        config want;
    };
    const std::string listen = "127.0.0.1:8022";
    const std::vector<testCase> cases = {
        {{}, {listen, "", "", ""}},
        {{"-token", "abc"}, {listen, "abc", "", ""}},
        {{"--token", "abc"}, {listen, "abc", "", ""}},
        {{"-token=abc"}, {listen, "abc", "", ""}},
        {{"--token=abc"}, {listen, "abc", "", ""}},
        {{"-token="}, {listen, "", "", ""}},
        {{"-token=a=b"}, {listen, "a=b", "", ""}},
        {{"-token", ""}, {listen, "", "", ""}},
        // An empty value counts as not given, so listen falls back to its default.
        {{"-listen="}, {listen, "", "", ""}},
        {{"-listen", "", "-root="}, {listen, "", "", ""}},
        {{"-token", "a", "-token", "b"}, {listen, "b", "", ""}},
        // The next argument is the value even when it looks like an option.
        {{"-token", "-root"}, {listen, "-root", "", ""}},
        {{"-listen", ":9000", "--root=/srv", "-shell", "bash -l", "-token", "t"},
         {":9000", "t", "/srv", "bash -l"}},
        // Parsing stops at the first argument that is not an option; the rest is ignored.
        {{"x", "-token", "abc"}, {listen, "", "", ""}},
        {{"-root", "/r", "x", "-token", "abc"}, {listen, "", "/r", ""}},
        {{"--", "-token", "abc"}, {listen, "", "", ""}},
        {{"-", "-token", "abc"}, {listen, "", "", ""}},
        {{"x", "-h"}, {listen, "", "", ""}},
        {{"x", "-nosuch"}, {listen, "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto result = parseOptions(withProgram(c.args));
        EXPECT_FALSE(result.exit);
        EXPECT_EQ(result.message, "");
        EXPECT_EQ(result.settings.listen, c.want.listen);
        EXPECT_EQ(result.settings.token, c.want.token);
        EXPECT_EQ(result.settings.root, c.want.root);
        EXPECT_EQ(result.settings.shell, c.want.shell);
    }
}

TEST(ParseOptions, ExitsWithHelpOrAnError) {
    struct testCase {
        std::vector<std::string> args;
        int status;
        std::string firstLine; // before the listing; empty for help
    };
    const std::vector<testCase> cases = {
        {{"-h"}, 0, ""},
        {{"-help"}, 0, ""},
        {{"--h"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"-token", "abc", "-h"}, 0, ""},
        {{"-x"}, 2, "flag provided but not defined: -x"},
        {{"--x=1"}, 2, "flag provided but not defined: -x"},
        {{"-tok", "abc"}, 2, "flag provided but not defined: -tok"},
        {{"-Token", "abc"}, 2, "flag provided but not defined: -Token"},
        {{"-token", "abc", "-x"}, 2, "flag provided but not defined: -x"},
        {{"-token"}, 2, "flag needs an argument: -token"},
        {{"--root"}, 2, "flag needs an argument: -root"},
        {{"-shell", "sh", "-listen"}, 2, "flag needs an argument: -listen"},
        {{"---x"}, 2, "bad flag syntax: ---x"},
        {{"---token=abc"}, 2, "bad flag syntax: ---token=abc"},
        {{"-=x"}, 2, "bad flag syntax: -=x"},
        {{"--=x"}, 2, "bad flag syntax: --=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto result = parseOptions(withProgram(c.args));
        EXPECT_TRUE(result.exit);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.message, c.firstLine.empty() ? listing : c.firstLine + "\n" + listing);
    }
}

// Runs hideToken over a writable copy of args, as main's argv, and gives what is left.
std::vector<std::string> hidden(const std::vector<std::string>& args) {
    std::vector<std::string> storage = withProgram(args);
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    hideToken(static_cast<int>(storage.size()), argv.data());
    std::vector<std::string> after;
    for (std::size_t i = 1; i < storage.size(); ++i) after.emplace_back(argv[i]);
    return after;
}

TEST(HideToken, BlanksTheValueInPlace) {
    struct testCase {
        std::vector<std::string> args;
        std::vector<std::string> want;
    };
    const std::vector<testCase> cases = {
        {{"-token", "abc"}, {"-token", "   "}},
        {{"--token=abc"}, {"--token=   "}},
        {{"-token=abc"}, {"-token=   "}},
        {{"-listen", "x:1", "--token", "secret", "-root", "/r"}, {"-listen", "x:1", "--token", "      ", "-root", "/r"}},
        {{"-token", "a", "-token=bc"}, {"-token", " ", "-token=  "}},
        // The value of another option is not an option, even when it reads like one.
        {{"-root", "-token", "-shell", "sh"}, {"-root", "-token", "-shell", "sh"}},
        {{"-root=/r", "-token", "abc"}, {"-root=/r", "-token", "   "}},
        // Where parsing stops, so does hiding: what follows was never read as the token.
        {{"x", "-token", "abc"}, {"x", "-token", "abc"}},
        {{"--", "-token", "abc"}, {"--", "-token", "abc"}},
        {{"-token=", "y"}, {"-token=", "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(hidden(c.args), c.want);
    }
}

TEST(RandToken, GivesLowercaseHexOfTwiceTheLength) {
    for (std::size_t n : {1, 16, 1000}) {
        auto token = randToken(n).value();
        EXPECT_EQ(token.size(), 2 * n);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    }
    EXPECT_EQ(randToken(0).value(), "");
}

TEST(RandToken, DiffersBetweenCalls) {
    EXPECT_NE(randToken(16), randToken(16));
}

TEST(RandToken, UsesEveryDigit) {
    // 2000 digits of a fair source miss one of the 16 with a chance far below 1e-50.
    auto token = randToken(1000).value();
    for (char digit : std::string("0123456789abcdef"))
        EXPECT_NE(token.find(digit), std::string::npos) << digit;
}

} // namespace
} // namespace brevalo
