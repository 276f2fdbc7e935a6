// A client's frames taken apart: messages, pings, the close and every way to break the
// protocol, each fed at once, in pieces and a byte at a time.

#include "ws/frame_parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace frameParserTest { // this file's own: the tests are also built together, as one source

namespace {

using brevalo::frameParser;
using namespace std::string_literals;

// A client's frame, masked with a key that changes every byte it touches.
std::string frame(unsigned char first, const std::string& payload) {
    std::string bytes{static_cast<char>(first)};
    const std::uint64_t size = payload.size();
    if (size < 126) {
        bytes += static_cast<char>(0x80 | size);
    } else if (size <= 0xffff) {
        bytes += '\xfe';
        for (int shift : {8, 0}) bytes += static_cast<char>(size >> shift);
    } else {
        bytes += '\xff';
        for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(size >> shift);
    }
    const std::string key = "\x5a\xa5\x0f\xf0";
    bytes += key;
    for (std::size_t i = 0; i < payload.size(); ++i) bytes += static_cast<char>(payload[i] ^ key[i % 4]);
    return bytes;
}

// What the parser made of wire, fed piece bytes at a time and taken apart in place, as the
// reader does: each message, ping and the end.
std::string transcript(std::string wire, std::size_t piece) {
    frameParser parser;
    std::string log, message;
    auto* bytes = reinterpret_cast<unsigned char*>(wire.data());
    for (std::size_t at = 0; at < wire.size(); at += piece) {
        const std::size_t size = std::min(piece, wire.size() - at);
        std::size_t taken = 0, payload = 0;
        for (;;) {
            auto step = parser.parse(bytes + at + payload, bytes + at + taken, size - taken);
            message.append(reinterpret_cast<const char*>(bytes + at + payload), step.payload);
            taken += step.taken;
            payload += step.payload;
            using event = frameParser::event;
            if (step.what == event::needMore) break;
            if (step.what == event::messageEnd) log += "message:" + std::exchange(message, {}) + "|";
            if (step.what == event::ping) log += "ping:" + std::string(parser.control()) + "|";
            if (step.what == event::closed) return log + "closed " + std::to_string(parser.closeCode());
            if (step.what == event::failed) return log + "failed " + std::to_string(parser.closeCode());
        }
    }
    return log + (message.empty() ? "" : "partial:" + message);
}

TEST(FrameParser, TakesFramesApartHoweverTheyArrive) {
    struct testCase {
        const char* name;
        std::string wire;
        std::string want;
    };
    const std::string large(70000, 'x'), medium(300, 'y');
    const std::vector<testCase> cases = {
        {"text", frame(0x81, "ls\r"), "message:ls\r|"},
        {"binary that is not UTF-8", frame(0x82, "\xff\xfe"), "message:\xff\xfe|"},
        {"empty", frame(0x81, ""), "message:|"},
        {"16-bit length", frame(0x82, medium), "message:" + medium + "|"},
        {"64-bit length", frame(0x82, large), "message:" + large + "|"},
        {"two in a row", frame(0x81, "a") + frame(0x81, "b"), "message:a|message:b|"},
        {"fragments, a ping and a pong between", frame(0x01, "he") + frame(0x89, "p1ng") + frame(0x00, "l") +
             frame(0x8a, "unasked") + frame(0x80, "lo"), "ping:p1ng|message:hello|"},
        {"empty fragments", frame(0x01, "") + frame(0x00, "") + frame(0x80, "x"), "message:x|"},
        {"a character split between fragments", frame(0x01, "\xc3") + frame(0x80, "\xa9"), "message:\xc3\xa9|"},
        {"largest ping", frame(0x89, std::string(125, 'p')), "ping:" + std::string(125, 'p') + "|"},
        {"a message not yet whole", frame(0x01, "ab") + frame(0x00, "c").substr(0, 7), "partial:abc"},
        // The close, with its code; what follows it is not read.
        {"close without a code", frame(0x88, "") + frame(0x81, "late"), "closed 0"},
        {"close with 1000", frame(0x88, "\x03\xe8"), "closed 1000"},
        {"close with 4000 and a reason", frame(0x88, "\x0f\xa0" "bye"), "closed 4000"},
        {"close with 1009", frame(0x88, "\x03\xf1"), "closed 1009"},
        {"close between fragments", frame(0x01, "a") + frame(0x88, "\x03\xe9"), "closed 1001"},
        // Broken frames, in the order a client may send them.
        {"unmasked", "\x81\x01x"s, "failed 1002"},
        {"reserved bit", "\xc1\x80\0\0\0\0"s, "failed 1002"},
        {"reserved opcode", "\x83\x80\0\0\0\0"s, "failed 1002"},
        {"reserved control opcode", "\x8b\x80\0\0\0\0"s, "failed 1002"},
        {"fragmented ping", "\x09\x80\0\0\0\0"s, "failed 1002"},
        {"ping of 126 bytes", frame(0x89, std::string(126, 'p')), "failed 1002"},
        {"continuation without a message", frame(0x80, "x"), "failed 1002"},
        {"a message inside another", frame(0x01, "a") + frame(0x81, "b"), "failed 1002"},
        {"16-bit length that fits 7 bits", "\x82\xfe\x00\x7d\0\0\0\0"s + std::string(125, 'x'), "failed 1002"},
        {"64-bit length that fits 16 bits", "\x82\xff\0\0\0\0\0\0\xff\xff\0\0\0\0"s, "failed 1002"},
        {"length of 2^63", "\x81\xff\x80\0\0\0\0\0\0\0\0\0\0\0"s, "failed 1002"},
        {"length of 2^64 - 1", "\x81\xff\xff\xff\xff\xff\xff\xff\xff\xff\0\0\0\0"s, "failed 1002"},
        {"close of one byte", frame(0x88, "\x03"), "failed 1002"},
        {"close with 1005", frame(0x88, "\x03\xed"), "failed 1002"},
        {"close with 999", frame(0x88, "\x03\xe7"), "failed 1002"},
        {"close with 2999", frame(0x88, "\x0b\xb7"), "failed 1002"},
        {"close whose reason is not UTF-8", frame(0x88, "\x03\xe8\xff"), "failed 1002"},
        // Text must be UTF-8, at once and at its end.
        {"text not UTF-8", frame(0x81, "a\xff" "b"), "failed 1007"},
        {"text with a surrogate", frame(0x81, "\xed\xa0\x80"), "failed 1007"},
        {"text with an overlong form", frame(0x81, "\xc0\xaf"), "failed 1007"},
        {"text past U+10FFFF", frame(0x81, "\xf4\x90\x80\x80"), "failed 1007"},
        {"text ending inside a character", frame(0x81, "a\xe2\x82"), "failed 1007"},
        {"text not UTF-8 in a later fragment", frame(0x01, "ls ") + frame(0x80, "\xfe\r"), "failed 1007"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {c.wire.size(), std::size_t{5}, std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
            EXPECT_EQ(transcript(c.wire, piece), c.want);
        }
    }
}

// A message may be as long as a 64-bit length with its top bit clear says, and no longer: a
// fragment that takes it past that is refused at its header, as a server that took the
// length at its word would wait for ever.
TEST(FrameParser, RefusesFragmentsThatAddUpPastTheLargestMessage) {
    const std::string largest = "\x7f\xff\xff\xff\xff\xff\xff\xff"s;
    std::string bytes = "\x02\xff"s + largest + "\0\0\0\0"s;
    auto* in = reinterpret_cast<unsigned char*>(bytes.data());
    frameParser accepted;
    EXPECT_EQ(accepted.parse(in, in, bytes.size()).what, frameParser::event::needMore);
    EXPECT_EQ(accepted.framePayloadLeft(), frameParser::largestMessage);

    bytes = frame(0x02, "x") + "\x80\xff"s + largest + "\0\0\0\0"s;
    in = reinterpret_cast<unsigned char*>(bytes.data());
    frameParser refused;
    EXPECT_EQ(refused.parse(in, in, bytes.size()).what, frameParser::event::failed);
    EXPECT_EQ(refused.closeCode(), brevalo::closeCode::protocolError);
}

} // namespace

} // namespace frameParserTest
