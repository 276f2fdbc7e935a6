#include "web/index_handler.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace brevalo {
namespace {

namespace http = boost::beast::http;

TEST(EscapeHtml, EscapesMarkupCharacters) {
    EXPECT_EQ(escapeHtml(R"(<a href="x">Tom & 'Jerry'</a>)"),
              "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
    EXPECT_EQ(escapeHtml("/home/caf\xC3\xA9 127.0.0.1:8022"), "/home/caf\xC3\xA9 127.0.0.1:8022");
    // Escaping is not idempotent: text already escaped is escaped again, so a value must pass
    // through it just once.
    EXPECT_EQ(escapeHtml("&amp;"), "&amp;amp;");
}

TEST(RenderTemplate, FillsPlaceholdersEscaped) {
    const std::vector<std::pair<std::string_view, std::string_view>> values = {
        {"A", "<b>"}, {"B", "x&y"}, {"Self", "{{A}}"}};
    struct testCase {
        std::string page;
        std::optional<std::string> want;
    };
    const std::vector<testCase> cases = {
        {"", ""},
        {"no placeholders } { }}", "no placeholders } { }}"},
        {"[{{A}}]", "[&lt;b&gt;]"},
        {"{{A}}{{B}}{{A}}", "&lt;b&gt;x&amp;y&lt;b&gt;"},
        // A value is inserted as text, never read as a placeholder itself.
        {"{{Self}}", "{{A}}"},
        {"{{C}}", std::nullopt},
        {"ok {{a}}", std::nullopt},
        {"{{}}", std::nullopt},
        {"open {{A", std::nullopt},
        {"{{A}} then {{", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        auto got = renderTemplate(c.page, values);
        EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.want);
    }
}

TEST(RenderIndex, ShowsTheSettingsEscapedAndNoToken) {
    config settings{"127.0.0.1:8022<&>", "the-access-token", "/srv/<script>&co", "sh"};
    auto page = renderIndex(settings);
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("127.0.0.1:8022&lt;&amp;&gt;"), std::string::npos);
    EXPECT_NE(page->find("/srv/&lt;script&gt;&amp;co"), std::string::npos);
    // This comes from none of the settings above, so the test must change when the page shows
    // another version.
    EXPECT_NE(page->find("0.2.0"), std::string::npos);
    // Searched with "&co" attached, as "<script>" alone would also match a script element of the
    // page's own.
    EXPECT_EQ(page->find("<script>&co"), std::string::npos);
    EXPECT_EQ(page->find("{{"), std::string::npos);
    EXPECT_EQ(page->find("the-access-token"), std::string::npos);
}

// The handler's answer, given the target as routing reads it.
httpResponse answer(const handler& serve, const std::string& target, http::verb method = http::verb::get) {
    auto parsed = parseTarget(target);
    // Names a mistyped target instead of dereferencing an empty result.
    if (!parsed) throw std::invalid_argument("not a target: " + target);
    // 11 is Beast's number for HTTP/1.1. std::get throws if the handler returns anything but a
    // plain response.
    return std::get<httpResponse>(serve(httpRequest{method, target, 11}, *parsed));
}

TEST(IndexHandler, AnswersThePageAtTheRootOnly) {
    auto handler = indexHandler("<p>page</p>");
    for (std::string target : {"/", "/?x=1", "/?"}) {
        for (auto method : {http::verb::get, http::verb::post}) {
            SCOPED_TRACE(target);
            auto res = answer(handler, target, method);
            EXPECT_EQ(res.result(), http::status::ok);
            EXPECT_EQ(res.body(), "<p>page</p>");
            EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
        }
    }
    // "/%2F" decodes to "//", which is not the root: the handler compares the path without
    // cleaning it.
    for (std::string target : {"/index.html", "/x", "/health/", "/ws/", "/%2F", "/x?y=/"}) {
        SCOPED_TRACE(target);
        auto res = answer(handler, target);
        EXPECT_EQ(res.result(), http::status::not_found);
        EXPECT_EQ(res.body(), "404 page not found\n");
        EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    }
}

} // namespace
} // namespace brevalo
