/*
 * Checks the conversion of arbitrary bytes to valid UTF-8, both for a whole string and for a
 * stream cut at arbitrary points. isValidUtf8() is a separate decoder that judges the results, so
 * the tests do not rely on the code under test for validity. relay() drives a utf8Joiner through
 * its cycle: ask for space(), copy bytes in, take() the message, and call finish() at the end.
 * Joining the messages must give the original text, or, for broken input, what toValidUtf8() makes
 * of the whole stream.
 */
#include "session/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace brevalo {
namespace utf8Test { // this file's own: the tests are also built together, as one source
namespace {

// U+FFFD, the replacement character, in its three UTF-8 bytes.
const std::string fffd = "\xEF\xBF\xBD";

std::string times(int n, const std::string& s) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Well-formed UTF-8 by the definition: shortest form, no surrogates, at most U+10FFFF.
bool isValidUtf8(std::string_view s) {
    // The smallest code point that needs a sequence of n bytes, indexed by n. Entries 0 and 1 are
    // fillers, as the check below runs only for n > 1.
    static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        // The high bits of the lead byte give the length, and its low bits start the code point. A
        // continuation byte in this place matches no branch and is refused.
        if (c < 0x80) n = 1, cp = c;
        else if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
        else return false;
        if (i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 94 80 goes from 0x2 to 0x94 to 0x2500.
            cp = cp << 6 | (b & 0x3F);
        }
        // C0 AF decodes to 0x2F, below the 0x80 that two bytes require; ED A0 80 gives the
        // surrogate 0xD800, and F4 90 80 80 gives 0x110000, past the end of Unicode.
        if (n > 1 && (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
        i += n;
    }
    return true;
}

// A start that could still have become a character gets one replacement, however many bytes it
// has: E2 82 before "a" gives one. E0 80 80 gives three, because 80 may not follow E0, so the
// subpart ends after the first byte and the two left over are stray.
TEST(ToValidUtf8, ReplacesEachMaximalIllFormedSubpart) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain ascii\r\n", "plain ascii\r\n"},
        {std::string("\0\x7F", 2), std::string("\0\x7F", 2)},
        {"\xC3\xA9 \xE2\x94\x80 \xE6\xBC\xA2 \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x94\x80 \xE6\xBC\xA2 \xF0\x9F\x98\x80"},
        // The edges of the table of well-formed sequences.
        {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
        {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {fffd, fffd},
        // Broken off: one replacement for what was there.
        {"\xE2\x82" "a", fffd + "a"},
        {"\xF0\x90\x80", fffd},
        {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", fffd + "\xF0\x9F\x98\x80"},
        {"a\xC3", "a" + fffd},
        {"\xE2\x82\xE2\x82\xAC", fffd + "\xE2\x82\xAC"},
        // Bytes that never start a character, or a second byte out of range: one each.
        {"\x80", fffd},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xBF\x80", fffd + fffd},
        {"\xC0\xAF", fffd + fffd},
        {"\xC1\xBF", fffd + fffd},
        {"\xE0\x80\x80", times(3, fffd)},
        {"\xE0\x9F\xBF", times(3, fffd)},
        {"\xED\xA0\x80", times(3, fffd)},
        {"\xED\xBF\xBF", times(3, fffd)},
        {"\xF0\x8F\xBF\xBF", times(4, fffd)},
        {"\xF4\x90\x80\x80", times(4, fffd)},
        {"\xF5\x80\x80\x80", times(4, fffd)},
        {"\xF8\x88\x80\x80\x80", times(5, fffd)},
        {"\xFE\xFF", fffd + fffd},
        {"\xC3(", fffd + "("},
        {"\xE2(\xA1", fffd + "(" + fffd},
        {"\xF0\x9F" "a\xF0\x9F\x98" "b", fffd + "a" + fffd + "b"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(::testing::PrintToString(in));
        EXPECT_EQ(toValidUtf8(in), want);
    }
}

// The messages a joiner makes of a series of reads, each read going into space() as the
// output pump's reads do (a read larger than the space takes more than one turn), and the
// text of finish() last.
std::vector<std::string> relay(const std::vector<std::string>& reads) {
    utf8Joiner joiner;
    std::vector<std::string> messages;
    for (const auto& read : reads) {
        std::string_view rest = read;
        // The body runs at least once, so an empty read also produces a message. space() is asked
        // for again on each turn because the bytes held back change how much room there is; it
        // must not be empty, or the loop would not end.
        do {
            auto space = joiner.space();
            auto n = std::min(space.size(), rest.size());
            std::memcpy(space.data(), rest.data(), n);
            rest.remove_prefix(n);
            // The message is stored as a string of its own before the joiner's buffer is written
            // again.
            messages.emplace_back(joiner.take(n));
        } while (!rest.empty());
    }
    messages.emplace_back(joiner.finish());
    return messages;
}

std::string joined(const std::vector<std::string>& messages) {
    std::string out;
    for (const auto& m : messages) out += m;
    return out;
}

void expectAllValid(const std::vector<std::string>& messages) {
    for (std::size_t i = 0; i < messages.size(); ++i)
        EXPECT_TRUE(isValidUtf8(messages[i])) << "message " << i << ": " << ::testing::PrintToString(messages[i]);
}

// CJK, kana, box drawing, emoji with a modifier, Latin with accents.
const std::string mixedText =
    "\xE6\xBC\xA2\xE5\xAD\x97 \xE3\x81\x8B\xE3\x81\xAA \xE2\x94\x8C\xE2\x94\x80\xE2\x94\x90\xE2\x94\x82 "
    "\xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD caf\xC3\xA9 \xC3\xBC\r\n";

// The offsets 0 and size() make one read empty. The text ends with a whole character, so finish()
// must have nothing left to give.
TEST(Utf8Joiner, RejoinsTextSplitAtEveryOffset) {
    for (std::size_t k = 0; k <= mixedText.size(); ++k) {
        SCOPED_TRACE(k);
        auto messages = relay({mixedText.substr(0, k), mixedText.substr(k)});
        expectAllValid(messages);
        EXPECT_EQ(joined(messages), mixedText);
        EXPECT_EQ(messages.back(), "");
    }
}

// Three reads let one character be spread over all of them, and i == j puts an empty read in the
// middle of it.
TEST(Utf8Joiner, RejoinsTextSplitAtEveryPairOfOffsets) {
    for (std::size_t i = 0; i <= mixedText.size(); ++i) {
        for (std::size_t j = i; j <= mixedText.size(); ++j) {
            auto messages = relay({mixedText.substr(0, i), mixedText.substr(i, j - i), mixedText.substr(j)});
            expectAllValid(messages);
            ASSERT_EQ(joined(messages), mixedText) << i << " " << j;
        }
    }
}

TEST(Utf8Joiner, RejoinsTextReadByteByByte) {
    std::vector<std::string> reads;
    for (char c : mixedText) reads.emplace_back(1, c);
    auto messages = relay(reads);
    expectAllValid(messages);
    EXPECT_EQ(joined(messages), mixedText);
}

// The first read ends inside E2 94 80, so only "ab" goes out; the two held bytes lead the next
// message once the 80 arrives.
TEST(Utf8Joiner, HoldsAnIncompleteCharacterForTheNextMessage) {
    auto messages = relay({"ab\xE2\x94", "\x80" "c"});
    EXPECT_EQ(messages, (std::vector<std::string>{"ab", "\xE2\x94\x80" "c", ""}));
}

// A held tail is settled by the byte that follows it. In the second case that byte is a new F0,
// which must end the old tail and still start its own character. In the third, FF is replaced at
// once, while E2 could yet be continued and waits for finish().
TEST(Utf8Joiner, ReplacesAHeldTailThatCannotBeFinished) {
    EXPECT_EQ(relay({"a\xE2\x82", "a"}), (std::vector<std::string>{"a", fffd + "a", ""}));
    EXPECT_EQ(relay({"a\xF0\x9F", "\xF0\x9F\x98\x80"}), (std::vector<std::string>{"a", fffd + "\xF0\x9F\x98\x80", ""}));
    EXPECT_EQ(relay({"\xFF" "a\xE2"}), (std::vector<std::string>{fffd + "a", fffd}));
}

TEST(Utf8Joiner, FinishGivesTheHeldTailAsOneReplacement) {
    EXPECT_EQ(relay({"ok\xF0\x9F\x98"}), (std::vector<std::string>{"ok", fffd}));
    EXPECT_EQ(relay({"ok\xC3"}), (std::vector<std::string>{"ok", fffd}));
    EXPECT_EQ(relay({"ok"}), (std::vector<std::string>{"ok", ""}));

    utf8Joiner joiner;
    auto space = joiner.space();
    std::memcpy(space.data(), "\xE2\x94", 2);
    // Both bytes are held, so the message is empty. The first finish() turns them into one
    // replacement and clears them: the second gives nothing, and the full capacity is free again.
    EXPECT_EQ(joiner.take(2), "");
    EXPECT_EQ(joiner.finish(), fffd);
    EXPECT_EQ(joiner.finish(), "");
    EXPECT_EQ(joiner.space().size(), utf8Joiner::capacity);
}

TEST(Utf8Joiner, KeepsMessagesWithinTheCapacity) {
    // Valid text, read as the pump does: each read fills all the space there is.
    std::string text = times(3000, mixedText);
    utf8Joiner joiner;
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto space = joiner.space();
        ASSERT_GE(space.size(), utf8Joiner::capacity - 3); // at most a character's first 3 bytes wait
        auto n = std::min(space.size(), text.size() - at);
        std::memcpy(space.data(), text.data() + at, n);
        at += n;
        auto message = joiner.take(n);
        // Held bytes and new bytes share the capacity, so a message stays within it even when a
        // tail was carried over.
        ASSERT_LE(message.size(), utf8Joiner::capacity);
        ASSERT_TRUE(isValidUtf8(message));
        out += message;
    }
    out += joiner.finish();
    EXPECT_EQ(out, text);
}

TEST(Utf8Joiner, TurnsAnyBytesIntoValidText) {
    // Pieces that make splits likely: whole characters, their broken-off starts, stray bytes.
    const std::vector<std::string> pieces = {
        "a", "\n", "\xC3\xA9", "\xE2\x94\x80", "\xF0\x9F\x98\x80", "\xC3", "\xE2\x94", "\xF0\x9F\x98",
        "\x80", "\xBF", "\xFF", "\xC0", "\xED\xA0", "\xF4\x90",
    };
    // The fixed seed gives the same streams on each run, so a failing round can be repeated.
    std::mt19937 random(20240611);
    for (int round = 0; round < 50; ++round) {
        std::string stream;
        // Even rounds string pieces together, which gives many nearly valid sequences; odd rounds
        // use raw random bytes.
        if (round % 2 == 0) {
            for (int i = 0; i < 5000; ++i) stream += pieces[random() % pieces.size()];
        } else {
            for (int i = 0; i < 20000; ++i) stream += static_cast<char>(random() & 0xFF);
        }
        std::vector<std::string> reads;
        for (std::size_t at = 0; at < stream.size();) {
            // The first 25 rounds read 1 to 8 bytes at a time, so cuts often fall inside
            // characters; later ones read up to 5000. The min() trims the last read to what is
            // left.
            std::size_t n = std::min<std::size_t>(1 + random() % (round < 25 ? 8 : 5000), stream.size() - at);
            reads.push_back(stream.substr(at, n));
            at += n;
        }
        auto messages = relay(reads);
        expectAllValid(messages);
        // Splitting the stream changes nothing: the text is what the whole stream decodes to.
        ASSERT_EQ(joined(messages), toValidUtf8(stream)) << "round " << round;
    }
}

} // namespace
} // namespace utf8Test
} // namespace brevalo
