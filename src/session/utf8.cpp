#include "session/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace brevalo {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

enum class verdict { valid, invalid, truncated };

struct sequence {
    verdict kind;
    std::size_t length; // of the character, of the ill-formed subpart, or of what is there
};

// Reads one character at the front of s (s is not empty), following the table of
// well-formed byte sequences of the Unicode standard.
sequence readSequence(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return {verdict::valid, 1};

    std::size_t length;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    else return {verdict::invalid, 1};
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;

    for (std::size_t i = 1; i < length; ++i) {
        if (i == s.size()) return {verdict::truncated, i};
        unsigned char b = byte(i);
        bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return {verdict::invalid, i};
    }
    return {verdict::valid, length};
}

// Appends the valid text of s to out, up to a truncated character at its very end, and
// gives the length of that end (0 when there is none).
std::size_t appendValid(std::string_view s, std::string& out, bool keepTail) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto seq = readSequence(s.substr(i));
        if (seq.kind == verdict::truncated && keepTail) {
            return s.size() - i;
        }
        if (seq.kind == verdict::valid) out.append(s.substr(i, seq.length));
        else out.append(replacement);
        i += seq.length;
    }
    return 0;
}

// Where the run of ASCII that starts at i ends. Terminal output is mostly ASCII, so it
// is looked at 32 bytes, then eight, at a time while no high bit is set.
std::size_t asciiEnd(std::string_view s, std::size_t i) {
    constexpr std::uint64_t highBits = 0x8080808080808080u;
    for (std::uint64_t words[4]; i + sizeof words <= s.size(); i += sizeof words) {
        std::memcpy(words, s.data() + i, sizeof words);
        if (((words[0] | words[1] | words[2] | words[3]) & highBits) != 0) break;
    }
    for (std::uint64_t word; i + sizeof word <= s.size(); i += sizeof word) {
        std::memcpy(&word, s.data() + i, sizeof word);
        if ((word & highBits) != 0) break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

} // namespace

std::size_t validUtf8Prefix(std::string_view s) {
    for (std::size_t i = 0;;) {
        i = asciiEnd(s, i);
        if (i == s.size()) return i;
        auto seq = readSequence(s.substr(i));
        if (seq.kind != verdict::valid) return i;
        i += seq.length;
    }
}

std::string toValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    appendValid(s, out, false);
    return out;
}

std::span<char> utf8Joiner::space() {
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(capacity);
    std::memcpy(buffer_.get(), held_.data(), heldSize_);
    return {buffer_.get() + heldSize_, capacity - heldSize_};
}

std::string_view utf8Joiner::take(std::size_t n) {
    std::string_view data(buffer_.get(), heldSize_ + n);
    auto valid = validUtf8Prefix(data);
    std::string_view rest = data.substr(valid);
    std::string_view text = data.substr(0, valid);
    if (!rest.empty() && readSequence(rest).kind != verdict::truncated) {
        // Something can never be UTF-8: the text needs replacements, so it is built apart.
        scratch_.assign(text);
        auto tail = appendValid(rest, scratch_, true);
        rest = data.substr(data.size() - tail);
        text = scratch_;
    }
    // What is left is the start of a character that the next read completes.
    std::memcpy(held_.data(), rest.data(), rest.size());
    heldSize_ = rest.size();
    return text;
}

std::string_view utf8Joiner::finish() {
    scratch_ = toValidUtf8(std::string_view(held_.data(), heldSize_));
    heldSize_ = 0;
    return scratch_;
}

} // namespace brevalo
