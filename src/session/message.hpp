#pragma once

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace brevalo {

// One message from the client, decoded from JSON.
struct wsMsg {
    std::string Type;     // "data" or "resize"
    std::string Data;     // characters for the terminal's input
    std::int64_t Cols = 0;
    std::int64_t Rows = 0;
    std::int64_t Parsed = 0; // "ack": how much of the output the page has parsed
};

// Decodes one JSON object (or null) into a wsMsg. Keys match the fields without regard to
// case and the last of a repeated key wins; unknown keys are ignored; null leaves a field
// empty; text that is not UTF-8, and an escaped lone surrogate, read as U+FFFD. Fails when
// the payload is not exactly one JSON value or a field's value has the wrong type.
boost::system::result<wsMsg> decodeWsMsg(std::string_view payload);

// What the session does with a message.
struct terminalInput {
    std::string bytes;
};
struct windowSize {
    std::uint16_t rows;
    std::uint16_t cols;
};
// What the page has parsed of all output sent to it, in UTF-16 code units.
struct outputParsed {
    std::uint64_t total;
};
struct noAction {};
using clientAction = std::variant<terminalInput, windowSize, outputParsed, noAction>;

// A payload that is not a message with a type is typed into the terminal as it is.
clientAction interpretMessage(std::string_view payload);
// The same for a payload that is not needed afterwards: a large one becomes the input itself,
// without a copy.
clientAction interpretMessage(std::string&& payload);

// interpretMessage a piece at a time, so that the work on a large payload can be spread over
// turns of the event loop: each step decodes about piece bytes of it.
class pieceByPiece {
public:
    explicit pieceByPiece(std::string payload, std::size_t piece = 1024 * 1024);
    ~pieceByPiece();
    pieceByPiece(const pieceByPiece&) = delete;
    pieceByPiece& operator=(const pieceByPiece&) = delete;

    // Does the next piece of the work; false once the action is known.
    bool step();
    clientAction take();

private:
    struct state;
    std::unique_ptr<state> s_;
};

} // namespace brevalo
