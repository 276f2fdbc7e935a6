#include "pty/spawn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brevalo::pty {
namespace {

const std::string term = "TERM=xterm-256color";

std::vector<std::string> merged(std::vector<const char*> environment) {
    environment.push_back(nullptr);
    return mergeEnvironment(environment.data(), term);
}

TEST(MergeEnvironment, ReplacesTermAndPutsItLast) {
    EXPECT_EQ(merged({"PATH=/bin", "TERM=vt100", "HOME=/h"}),
              (std::vector<std::string>{"PATH=/bin", "HOME=/h", term}));
    EXPECT_EQ(merged({"TERM=", "TERMINFO=/t", "term=lower", "XTERM=1"}),
              (std::vector<std::string>{"TERMINFO=/t", "term=lower", "XTERM=1", term}));
}

TEST(MergeEnvironment, KeepsEachNameOnceWithItsLastValue) {
    auto env = merged({"A=1", "B=2", "A=3", "C=x=y", "B=", "TERM=dumb", "TERM=vt100"});
    ASSERT_EQ(env.size(), 4u);
    EXPECT_EQ(env.back(), term);
    std::vector<std::string> rest(env.begin(), env.end() - 1);
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"A=3", "B=", "C=x=y"}));
}

TEST(MergeEnvironment, StartsFromNothing) {
    EXPECT_EQ(merged({}), std::vector<std::string>{term});
    EXPECT_EQ(mergeEnvironment(nullptr, term), std::vector<std::string>{term});
}

} // namespace
} // namespace brevalo::pty
