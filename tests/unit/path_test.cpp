/*
 * Checks the functions that take a request target apart and put a path in order. parseTarget
 * splits a target into a decoded path and a query left as sent, cleanPath removes dot segments and
 * doubled slashes, and percentDecode and escapePath convert between bytes and their escapes. Most
 * tests are tables of an input and the result wanted, where nullopt means the input is refused.
 */
#include "http/path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brevalo {
namespace {

// ".." at the root stays at the root, and a relative path is taken as starting there. A final
// slash survives, but a final dot does not add one: "/a/./" gives "/a/" while "/a/." gives "/a".
TEST(CleanPath, GivesTheCanonicalForm) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "/"},
        {"/", "/"},
        {".", "/"},
        {"..", "/"},
        {"/.", "/"},
        {"/..", "/"},
        {"/../..", "/"},
        {"//", "/"},
        {"///", "/"},
        {"/a", "/a"},
        {"a/b", "/a/b"},
        {"/a//b", "/a/b"},
        {"//a///b", "/a/b"},
        {"/a/./b", "/a/b"},
        {"/a/b/..", "/a"},
        {"/a/.", "/a"},
        {"/../x", "/x"},
        {"/x/../health", "/health"},
        {"/a/b/../../c", "/c"},
        // A trailing slash stays as it was.
        {"/a/", "/a/"},
        {"/a//", "/a/"},
        {"/a/b/../", "/a/"},
        {"/a/./", "/a/"},
        {"/health/", "/health/"},
        // Dots that are only part of a name are a name.
        {"/...", "/..."},
        {"/a/.b/c..", "/a/.b/c.."},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(cleanPath(path), want) << '"' << path << '"';
}

TEST(ParseTarget, SplitsPathAndQuery) {
    struct testCase {
        std::string target;
        std::optional<std::pair<std::string, std::string>> want; // path, raw query
    };
    using pq = std::pair<std::string, std::string>;
    // The first "?" ends the path, and later ones belong to the query. Only the path is decoded,
    // so "%zz" is refused there but kept in a query. Dot segments stay, as cleaning is left to
    // cleanPath.
    const std::vector<testCase> cases = {
        {"/", pq{"/", ""}},
        {"/a/b?x=1&y=%20+z", pq{"/a/b", "x=1&y=%20+z"}},
        {"/?", pq{"/", ""}},
        {"/a?b?c", pq{"/a", "b?c"}},
        {"/a%20b", pq{"/a b", ""}},
        {"/a+b", pq{"/a+b", ""}},
        {"/a%2Fb%2e%2E", pq{"/a/b..", ""}},
        {"/x/../health", pq{"/x/../health", ""}},
        {"/ws?token=%zz", pq{"/ws", "token=%zz"}},
        // The absolute form: only the path and query route.
        {"http://example.com/a?q=1", pq{"/a", "q=1"}},
        {"http://example.com:8022/", pq{"/", ""}},
        {"http://example.com", pq{"/", ""}},
        {"svn+ssh.v2://host/p", pq{"/p", ""}},
        // Not a path, or a path with a malformed escape.
        {"", std::nullopt},
        {"*", std::nullopt},
        {"a/b", std::nullopt},
        {"example.com:443", std::nullopt},
        {"a?next=http://b/c", std::nullopt},
        {"x/y://host/p", std::nullopt},
        {"1http://host/p", std::nullopt},
        {"://host/p", std::nullopt},
        {"/a%", std::nullopt},
        {"/a%2", std::nullopt},
        {"/a%zz", std::nullopt},
        {"/a%g0?x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto got = parseTarget(c.target);
        // Ends the test on a mismatch, so that below both sides are known to hold a value or both
        // to be empty.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->path, c.want->first);
        EXPECT_EQ(got->rawQuery, c.want->second);
    }
}

TEST(PercentDecode, DecodesEscapesAndPlusWhenAsked) {
    struct testCase {
        std::string in;
        // When set, a literal "+" becomes a space, but one that came from "%2B" stays a plus.
        bool plusIsSpace;
        std::optional<std::string> want;
    };
    const std::vector<testCase> cases = {
        {"", false, ""},
        {"abc", false, "abc"},
        {"a%20b", false, "a b"},
        {"%41%6a%6A", false, "Ajj"},
        {"%00", false, std::string(1, '\0')},
        {"%e2%94%80", false, "\xE2\x94\x80"},
        {"%25", false, "%"},
        {"%2B", true, "+"},
        {"a+b", false, "a+b"},
        {"a+b", true, "a b"},
        {"%", false, std::nullopt},
        {"%4", false, std::nullopt},
        {"100%", true, std::nullopt},
        {"%G0", false, std::nullopt},
        {"%0g", false, std::nullopt},
        {"% 41", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(percentDecode(c.in, c.plusIsSpace), c.want);
    }
}

TEST(EscapePath, EscapesWhatAPathCannotHold) {
    // Each byte outside ASCII is escaped by itself, with upper-case digits, so C3 A9 becomes
    // "%C3%A9". The last input needs its length of 3, or it would end at the NUL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "/"},
        {"/a/b", "/a/b"},
        {"/-._~!$&'()*+,;=:@", "/-._~!$&'()*+,;=:@"},
        {"/a b", "/a%20b"},
        {"/a?b#c", "/a%3Fb%23c"},
        {"/100%", "/100%25"},
        {"/\xC3\xA9", "/%C3%A9"},
        {std::string("/\0\x7F", 3), "/%00%7F"},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(escapePath(path), want) << path;
}

TEST(EscapePath, RoundTripsThroughPercentDecode) {
    std::string every;
    // Counts in an int, since a char could not reach 256 to end the loop.
    for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
    // Works only with "+" left alone in decoding, because escapePath does not escape it.
    EXPECT_EQ(percentDecode(escapePath(every)), every);
}

} // namespace
} // namespace brevalo
