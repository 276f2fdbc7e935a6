#include "session/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevalo {
namespace {

// An action as text, so that a failing case shows what came out.
std::string describe(const clientAction& action) {
    if (auto* input = std::get_if<terminalInput>(&action)) return "input:" + input->bytes;
    if (auto* size = std::get_if<windowSize>(&action))
        return "size:" + std::to_string(size->rows) + "x" + std::to_string(size->cols);
    if (auto* parsed = std::get_if<outputParsed>(&action)) return "parsed:" + std::to_string(parsed->total);
    return "nothing";
}

std::string input(const std::string& bytes) { return "input:" + bytes; }
std::string size(int rows, int cols) { return "size:" + std::to_string(rows) + "x" + std::to_string(cols); }
std::string parsed(long long total) { return "parsed:" + std::to_string(total); }
const std::string nothing = "nothing";
const std::string raw = "raw"; // the whole payload, byte for byte, as input

// levels of open, then inner, then as many of close.
std::string nested(const std::string& open, const std::string& inner, const std::string& close, int levels) {
    // With "[", an empty inner, "]" and 3 levels this gives "[[[]]]".
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += inner;
    for (int i = 0; i < levels; ++i) s += close;
    return s;
}

// U+FFFD in UTF-8. One is wanted for each undecodable byte, so the bytes C0 AF become two of them,
// and one for each surrogate escape without its partner.
const std::string fffd = "\xEF\xBF\xBD";

TEST(InterpretMessage, FollowsTheDecodingRules) {
    struct testCase {
        std::string payload;
        std::string want;
    };
    const std::vector<testCase> cases = {
        // Input and its escapes.
        {R"({"type":"data","data":"ls\r"})", input("ls\r")},
        {R"({"type":"data","data":"a\"b\\c\/d\be\ff\ng\rh\ti\\"})", input("a\"b\\c/d\be\ff\ng\rh\ti\\")},
        {R"({"type":"data","data":"a\x"})", raw},
        {R"({"type":"data","data":""})", nothing},
        {R"({"data":"x","type":"data"})", input("x")},
        {R"({"type":"data","data":"\u0003\t\"\\\/\n\u00e9\u2500"})", input("\x03\t\"\\/\n\xC3\xA9\xE2\x94\x80")},
        {R"({"type":"data","data":"\u0000"})", input(std::string(1, '\0'))},
        {"{\"type\":\"data\",\"data\":\"\xE6\xBC\xA2\xF0\x9F\x98\x80\"}", input("\xE6\xBC\xA2\xF0\x9F\x98\x80")},
        {" \n{ \"type\" : \"data\" ,\t\"data\" : \"x\" }\r\n\t ", input("x")},
        {R"({"type":"resize","cols":80,"rows":24,"data":"x"})", size(24, 80)},

        // Not JSON, or not exactly one JSON value: typed in as it is.
        {"ls\n", raw},
        {"abc", raw},
        {"", raw},
        {" ", raw},
        {std::string("\x00\x01\xFF\xFE{\x80", 6), raw},
        {R"({"type":"data","data":"x")", raw},
        {R"({"type":"data","data":"x"}x)", raw},
        {R"({"type":"data","data":"x"}{})", raw},
        {R"({"type":"data","data":"x"},)", raw},
        {R"({"type":"data","data":"x",})", raw},
        {R"({'type':'data','data':'x'})", raw},
        {R"({"type":"data","data":"x"/*c*/})", raw},
        {R"({"type":"data","data":"x"}//c)", raw},
        {"{\"type\":\"data\",\"data\":\"a\tb\"}", raw},
        {R"({"type":"data","data":"\x"})", raw},
        {R"({"type":"data","data":"\u12"})", raw},
        {R"({"type":"data","data":NaN})", raw},

        // Neither an object nor null.
        {R"("data")", raw},
        {"42", raw},
        {"true", raw},
        {R"([{"type":"data","data":"x"}])", raw},

        // Null, and objects without a type.
        {"null", raw},
        {" null\n", raw},
        {"{}", raw},
        {R"({"data":"x"})", raw},
        {R"({"type":"","data":"x"})", raw},
        {R"({"type":null,"data":"x"})", raw},
        {R"({"cols":80,"rows":24})", raw},

        // The type is matched exactly; keys are not.
        {R"({"type":"ping"})", nothing},
        {R"({"type":"Data","data":"x"})", nothing},
        {R"({"type":"RESIZE","cols":80,"rows":24})", nothing},
        {R"({"type":"data ","data":"x"})", nothing},
        {R"({"TYPE":"data","DATA":"x"})", input("x")},
        {R"({"Type":"resize","Cols":80,"ROWS":24})", size(24, 80)},
        {R"({"tYpE":"data","dAtA":"x"})", input("x")},
        {"{\"type\":\"resize\",\"col\xC5\xBF\":80,\"row\xC5\xBF\":24}", size(24, 80)},
        {R"({"type":"data","data ":"x"})", nothing},

        // The last of a repeated key wins, whatever its case.
        {R"({"type":"data","data":"a","data":"b"})", input("b")},
        {R"({"type":"data","DATA":"a","data":"b"})", input("b")},
        {R"({"type":"data","data":"a","Data":"b"})", input("b")},
        {R"({"type":"resize","type":"data","data":"x"})", input("x")},
        {R"({"data":"x","type":"data","TYPE":"resize","cols":80,"rows":24})", size(24, 80)},
        {R"({"type":"resize","cols":1,"rows":24,"cols":80})", size(24, 80)},

        // Null leaves a field empty, also as the last value of a repeated key.
        {R"({"type":"data","data":null})", nothing},
        {R"({"type":"data","data":"x","data":null})", nothing},
        {R"({"type":"data","type":null,"data":"x"})", raw},
        {R"({"type":"resize","cols":80,"rows":24,"cols":null})", nothing},
        {R"({"type":"resize","cols":null,"rows":24})", nothing},

        // Resize: positive sizes only, each taken modulo 65536.
        {R"({"type":"resize","cols":80,"rows":24})", size(24, 80)},
        {R"({"type":"resize","cols":1,"rows":1})", size(1, 1)},
        {R"({"type":"resize","cols":80,"rows":0})", nothing},
        {R"({"type":"resize","cols":0,"rows":24})", nothing},
        {R"({"type":"resize","cols":-1,"rows":24})", nothing},
        {R"({"type":"resize","cols":80,"rows":-24})", nothing},
        {R"({"type":"resize","cols":-0,"rows":24})", nothing},
        {R"({"type":"resize","cols":80})", nothing},
        {R"({"type":"resize"})", nothing},
        {R"({"type":"resize","cols":65616,"rows":24})", size(24, 80)},
        {R"({"type":"resize","cols":65536,"rows":24})", size(24, 0)},
        {R"({"type":"resize","cols":80,"rows":131096})", size(24, 80)},
        {R"({"type":"resize","cols":65535,"rows":65535})", size(65535, 65535)},
        {R"({"type":"resize","cols":9223372036854775807,"rows":24})", size(24, 65535)},
        {R"({"type":"resize","cols":80,"rows":-9223372036854775808})", nothing},

        // What the page has parsed: a count of its own, from 0; a negative one says nothing.
        {R"({"type":"ack","parsed":0})", parsed(0)},
        {R"({"type":"ack","parsed":123456789012})", parsed(123456789012)},
        {R"({"type":"ack","PARSED":7})", parsed(7)},
        {R"({"type":"ack"})", parsed(0)},
        {R"({"type":"ack","parsed":null})", parsed(0)},
        {R"({"type":"ack","parsed":-1})", nothing},
        {R"({"type":"ack","parsed":"7"})", raw},
        {R"({"type":"ack","parsed":7.5})", raw},
        {R"({"type":"Ack","parsed":7})", nothing},
        {R"({"type":"data","data":"x","parsed":7})", input("x")},

        // Wrong types fail the decode, so the whole payload is typed in.
        {R"({"type":"resize","cols":"80","rows":24})", raw},
        {R"({"type":"resize","cols":80,"rows":"24"})", raw},
        {R"({"type":"resize","cols":true,"rows":24})", raw},
        {R"({"type":"resize","cols":false,"rows":24})", raw},
        {R"({"type":"resize","cols":[80],"rows":24})", raw},
        {R"({"type":"resize","cols":{"n":80},"rows":24})", raw},
        {R"({"type":"resize","cols":80.0,"rows":24})", raw},
        {R"({"type":"resize","cols":80.5,"rows":24})", raw},
        {R"({"type":"resize","cols":8e1,"rows":24})", raw},
        {R"({"type":"resize","cols":8E+1,"rows":24})", raw},
        {R"({"type":"resize","cols":80,"rows":24e0})", raw},
        {R"({"type":"resize","cols":-0.0,"rows":24})", raw},
        {R"({"type":"resize","cols":9223372036854775808,"rows":24})", raw},
        {R"({"type":"resize","cols":18446744073709551616,"rows":24})", raw},
        {R"({"type":"resize","cols":80,"rows":-9223372036854775809})", raw},
        {R"({"type":"resize","cols":080,"rows":24})", raw},
        {R"({"type":"resize","cols":+80,"rows":24})", raw},
        {R"({"type":1,"data":"x"})", raw},
        {R"({"type":1.5,"data":"x"})", raw},
        {R"({"type":true,"data":"x"})", raw},
        {R"({"type":{},"data":"x"})", raw},
        {R"({"type":["data"],"data":"x"})", raw},
        {R"({"type":"data","data":7})", raw},
        {R"({"type":"data","data":false})", raw},
        {R"({"type":"data","data":{"a":1}})", raw},
        {R"({"type":"data","data":["x"]})", raw},
        // A field of the wrong type fails the decode even where the type would not read it.
        {R"({"type":"data","data":"x","cols":"80"})", raw},
        {R"({"type":"resize","cols":80,"rows":24,"data":1})", raw},

        // Keys that match no field are ignored, whatever their values.
        {R"({"type":"data","data":"x","extra":{"a":[1,2.5,{"b":null}],"type":"resize"},"n":1e5,"t":true})",
         input("x")},
        {R"({"type":"data","x":{"data":"inner","type":"resize"},"data":"outer"})", input("outer")},
        {R"({"type":"data","data":"x","big":18446744073709551616,"neg":-1e400,"huge":1e400})", input("x")},
        {R"({"type":"data","data":"x","a":)" + nested("[", "", "]", 5000) + "}", input("x")},
        {R"({"type":"data","data":"x","a":)" + nested("{\"k\":", "0", "}", 5000) + "}",
         input("x")},

        // Text that is not UTF-8 inside a string reads as U+FFFD.
        {"{\"type\":\"data\",\"data\":\"a\xFF" "b\"}", input("a" + fffd + "b")},
        {"{\"type\":\"data\",\"data\":\"\xC3(\"}", input(fffd + "(")},
        {"{\"type\":\"data\",\"data\":\"\xED\xA0\x80\"}", input(fffd + fffd + fffd)},
        {"{\"type\":\"data\",\"data\":\"\xC0\xAF\"}", input(fffd + fffd)},
        {"{\"type\":\"data\",\"data\":\"\x80\"}", input(fffd)},
        {"{\"type\":\"da\xFF" "ta\",\"data\":\"x\"}", nothing},
        {"{\"type\":\"data\",\"data\":\"x\",\"\xFF\":1}", input("x")},
        {R"({"type":"data","data":"\ud800"})", input(fffd)},
        {R"({"type":"data","data":"\udc00x"})", input(fffd + "x")},
        {R"({"type":"data","data":"a\uDBFFb"})", input("a" + fffd + "b")},
        {R"({"type":"data","data":"\ud800\ud800"})", input(fffd + fffd)},
        {R"({"type":"data","data":"\ude00\ud83d"})", input(fffd + fffd)},
        {R"({"type":"data","data":"\ud800\u0041"})", input(fffd + "A")},
        {R"({"type":"data","data":"\ud83d\ude00"})", input("\xF0\x9F\x98\x80")},
        {R"({"type":"data","data":"\uD83D\uDE00\ud800"})", input("\xF0\x9F\x98\x80" + fffd)},
        {R"({"type":"data","data":"\\ud800"})", input("\\ud800")},
        {R"({"type":"data","data":"\\\ud800"})", input("\\" + fffd)},
        {R"({"type":"data","\ud800":1,"data":"x"})", input("x")},
        {R"({"type":"data","data":"x","a":["\udc00"]})", input("x")},
        // The payload typed in is the one that was sent, not a repaired one.
        {R"({"type":"resize","cols":"\ud800"})", raw},
        {R"(["\ud800"])", raw},
        {R"(\ud800)", raw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.size() > 200 ? c.payload.substr(0, 200) + "..." : c.payload);
        const auto want = c.want == raw ? input(c.payload) : c.want;
        EXPECT_EQ(describe(interpretMessage(c.payload)), want);
        // A piece at a time, in pieces that cut keys, escapes, numbers and characters.
        for (std::size_t piece : {1, 2, 5, 64}) {
            pieceByPiece slowly(c.payload, piece);
            while (slowly.step()) {
            }
            EXPECT_EQ(describe(slowly.take()), want) << "in pieces of " << piece;
        }
    }
}

TEST(InterpretMessage, PassesLongInputWhole) {
    std::string text;
    // Nine bytes a round, from characters of one, three and four bytes, make 180000 in all. Nine
    // shares no factor with a power of two, so the edges of blocks of such a size would fall at
    // varying places within the characters.
    for (int i = 0; i < 20000; ++i) text += "ab\xE2\x94\x80\xF0\x9F\x98\x80";
    EXPECT_EQ(describe(interpretMessage(R"({"type":"data","data":")" + text + "\"}")), input(text));

    // One bad byte between two valid halves: it alone is replaced, by three bytes, so 360001 bytes
    // become 360003.
    std::string broken = text + "\xFF" + text;
    EXPECT_EQ(describe(interpretMessage(R"({"type":"data","data":")" + broken + "\"}")),
              input(text + fffd + text));

    // 1048576 bytes. The first already rules out JSON, yet all of them must come back as input.
    std::string notJson(1 << 20, 'x');
    EXPECT_EQ(describe(interpretMessage(notJson)), input(notJson));

    // A paste as the page sends it, its quotes and line ends escaped.
    std::string escaped, pasted;
    // Each round adds 14 bytes to pasted and 17 to escaped, as the two quotes and the carriage
    // return take one byte more when escaped. The loop ends after 21429 rounds, at 300006 bytes.
    while (pasted.size() < 300000) {
        // A raw string, so the backslashes stay in the payload for the decoder to undo.
        escaped += R"(echo \"a line\"\r)";
        pasted += "echo \"a line\"\r";
    }
    EXPECT_EQ(describe(interpretMessage(R"({"type":"data","data":")" + escaped + "\"}")), input(pasted));
}

// The record keeps numbers as sent: -3 and the largest 64-bit value stay, whereas interpretMessage
// refuses negative sizes and reduces large ones.
TEST(DecodeWsMsg, FillsTheRecord) {
    auto msg = decodeWsMsg(R"({"TYPE":"t","Data":"d","cOLS":-3,"rows":9223372036854775807,"other":1})");
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->Type, "t");
    EXPECT_EQ(msg->Data, "d");
    EXPECT_EQ(msg->Cols, -3);
    EXPECT_EQ(msg->Rows, INT64_MAX);
}

// A null or absent field keeps its empty value, and the decode still succeeds. interpretMessage,
// in contrast, gives "null" and "{}" back as input.
TEST(DecodeWsMsg, NullAndEmptyObjectAreEmptyRecords) {
    for (std::string payload : {"null", "{}", " { } ", R"({"type":null,"data":null,"cols":null,"rows":null})"}) {
        SCOPED_TRACE(payload);
        auto msg = decodeWsMsg(payload);
        ASSERT_TRUE(msg);
        EXPECT_EQ(msg->Type, "");
        EXPECT_EQ(msg->Data, "");
        // Zero stands for an absent number as well as for a 0 that was sent; interpretMessage
        // answers nothing to a resize with either.
        EXPECT_EQ(msg->Cols, 0);
        EXPECT_EQ(msg->Rows, 0);
    }
}

// No record comes back for text cut short, a second value after the first, a value that is neither
// object nor null, or a field of the wrong type.
TEST(DecodeWsMsg, FailsOnWhatIsNotOneObject) {
    for (std::string payload : {"", "nul", "[]", "\"x\"", "1", "{} {}", "{\"cols\":1.0}", "{\"type\":2}"}) {
        SCOPED_TRACE(payload);
        EXPECT_FALSE(decodeWsMsg(payload));
    }
}

} // namespace
} // namespace brevalo
