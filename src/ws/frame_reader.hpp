#pragma once

#include "ws/frame_parser.hpp"
#include "ws/frame_writer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <string>
#include <tuple>

namespace brevalo {

// Reads a client's messages off its connection, a piece at a time, and answers its pings and
// its close inside, through the connection's writer, which never waits: so the reader never
// waits for the client to read. A client that breaks the protocol is sent a close frame with
// the code that says how (1002, or 1007 for text that is not UTF-8), and its reading ends.
class frameReader {
public:
    explicit frameReader(frameWriter& connection) noexcept : connection_(connection) {}

    frameWriter& writer() noexcept { return connection_; }

    // Reads payload of the current message into buffer, text and binary alike: how much, once
    // there is some or the message has ended (messageDone). Fails once the client has closed
    // (eof), broken the protocol (connection_aborted) or gone (the socket's own error).
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(boost::asio::mutable_buffer buffer);

    // Whether the last readSome ended the message; the next starts another.
    bool messageDone() const noexcept { return messageDone_; }

private:
    frameWriter& connection_;
    frameParser parser_;
    // Bytes read from the socket past the end of the last message, at most one header's read.
    std::string ahead_;
    bool messageDone_ = false;
};

} // namespace brevalo
