#include "session/output_pacing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using brevalo::outputPacing;

// The page counts what it parsed as JavaScript counts a string's length.
TEST(OutputPacing, CountsOutputAsThePageDoes) {
    struct lengthCase {
        std::string utf8;
        std::uint64_t units;
    };
    const lengthCase cases[] = {
        {"", 0},
        {"y\r\n", 3},
        {"\xC3\xA9", 1},         // é: one unit
        {"\xE2\x94\x80", 1},     // ─: one unit
        {"\xF0\x9F\x98\x80", 2}, // 😀: a surrogate pair
        {"a\xEF\xBF\xBD" "b", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(brevalo::utf16Length(c.utf8), c.units) << c.utf8;
}

TEST(OutputPacing, HoldsBackOnlyAPageThatSaysWhatItParsedAndCanBeHeard) {
    const std::string message(4096, 'y');
    auto sendBeyondBudget = [&](outputPacing& pacing) {
        for (std::uint64_t sent = 0; sent <= outputPacing::budget; sent += message.size()) pacing.sent(message);
    };

    outputPacing silent;
    sendBeyondBudget(silent);
    EXPECT_FALSE(silent.holding()) << "a page that never said what it parsed";

    outputPacing page;
    page.parsed(0);
    sendBeyondBudget(page);
    EXPECT_TRUE(page.holding());
    page.parsed(message.size());
    EXPECT_FALSE(page.holding()) << "the page caught up to within the budget";
    sendBeyondBudget(page);
    EXPECT_TRUE(page.holding());
    page.parsed(0);
    EXPECT_TRUE(page.holding()) << "a word that goes back changes nothing";
    page.deaf(true);
    EXPECT_FALSE(page.holding()) << "a page that is not read now";
    page.deaf(false);
    EXPECT_TRUE(page.holding());
    page.parsed(~std::uint64_t{0});
    EXPECT_FALSE(page.holding());
    sendBeyondBudget(page);
    EXPECT_TRUE(page.holding()) << "a page that claimed more than it was sent is held like any other";
}

} // namespace
