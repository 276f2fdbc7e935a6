/*
 * Client side of a WebSocket session for the benchmarks: it performs the handshake, masks and
 * frames what is sent, and decodes the headers of what comes back. A session starts with open,
 * which keeps bytes that arrived behind the handshake answer; receive feeds those to the parser
 * before it reads the socket. The parser holds its state between calls, so a frame may be split
 * across reads at any byte. Failures are thrown as benchFailure, except in sendFrame, which
 * returns false.
 */
#include "ws_client.hpp"

#include <cstdio>
#include <sys/socket.h>

namespace brevalo::bench {

// Called by feed after each header byte; false means more are needed. The second byte settles the
// header's size, at most 2 + 8 + 4 = 14 bytes, which is what header_ holds.
bool frameParser::headerDone() {
    if (have_ < 2) return false;
    unsigned length7 = header_[1] & 0x7F;
    std::size_t lengthBytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    bool masked = (header_[1] & 0x80) != 0;
    if (have_ < 2 + lengthBytes + (masked ? 4 : 0)) return false;
    std::uint64_t length = length7;
    if (lengthBytes != 0) {
        length = 0;
        // Big-endian: bytes 0x01 0x2C give 1 << 8 | 0x2C = 300.
        for (std::size_t i = 0; i < lengthBytes; ++i) length = length << 8 | header_[2 + i];
    }
    opcode_ = header_[0] & 0x0F;
    masked_ = masked;
    left_ = length;
    // The next header is collected from index 0 again; with a zero length it starts at the very
    // next byte.
    have_ = 0;
    ++frames_;
    return true;
}

wsSession wsSession::open(const serverProcess& server, benchClock::time_point deadline) {
    wsSession s;
    s.socket_ = connectTo(server.address, server.port);

    auto host = server.address + ":" + std::to_string(server.port);
    auto request = "GET /ws?token=" + server.token + " HTTP/1.1\r\nHost: " + host +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: YnJldmFsby1iZW5jaC0xNg==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!sendAll(s.fd(), request)) throw benchFailure("cannot send the handshake");

    std::string answer;
    char buffer[4096];
    std::size_t end;
    // Searches everything received so far, so a blank line split between two reads is still found.
    while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
        if (!waitReadable(s.fd(), deadline)) throw benchFailure("no handshake answer in time");
        auto n = ::recv(s.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) throw benchFailure("the server hung up during the handshake");
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (!answer.starts_with("HTTP/1.1 101 ")) throw benchFailure("handshake refused: " + answer.substr(0, 40));
    // Frames may share a read with the answer; dropping them would lose output and leave the
    // parser out of step.
    s.early_ = answer.substr(end + 4);
    return s;
}

bool wsSession::sendFrame(int opcode, std::string_view payload) {
    std::string frame;
    // 14 is the largest header: 2 bytes, an 8-byte length and the 4-byte mask.
    frame.reserve(payload.size() + 14);
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
        frame += static_cast<char>(0x80 | 126);
        for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>(payload.size() >> shift);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(payload.size() >> shift);
    }
    // Browsers mask with fresh keys; any key will do for a server.
    maskSeed_ = maskSeed_ * 1664525u + 1013904223u;
    char mask[4] = {static_cast<char>(maskSeed_ >> 24), static_cast<char>(maskSeed_ >> 16),
                    static_cast<char>(maskSeed_ >> 8), static_cast<char>(maskSeed_)};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return sendAll(fd(), frame);
}

void wsSession::send(std::string_view payload) {
    if (!sendFrame(1, payload)) throw benchFailure("the server hung up");
}

void wsSession::type(std::string_view keys) {
    // A JSON string: quotes, backslashes and control characters escaped.
    std::string data;
    for (char c : keys) {
        if (c == '"' || c == '\\') {
            data += '\\';
            data += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            data += escape;
        } else {
            data += c;
        }
    }
    send(R"({"type":"data","data":")" + data + R"("})");
}

void wsSession::close() {
    if (!socket_) return;
    // The result is ignored, so closing a session whose server has gone doesn't throw.
    sendFrame(8, "\x03\xe8"); // 1000: a normal closure
    socket_.reset();
}

// size counts what out already holds, and out may end up longer, since whole reads are appended.
void wsSession::receive(std::string& out, std::size_t size, benchClock::time_point deadline) {
    auto append = [&out](std::string_view piece) { out.append(piece); };
    auto early = takeEarly();
    if (!parser_.feed(early, append)) throw benchFailure("the server closed the session");
    char buffer[65536];
    while (out.size() < size) {
        if (!waitReadable(fd(), deadline)) throw benchFailure("the session printed nothing in time");
        auto n = ::recv(fd(), buffer, sizeof buffer, 0);
        if (n <= 0) throw benchFailure("the server hung up");
        if (!parser_.feed(std::string_view(buffer, static_cast<std::size_t>(n)), append))
            throw benchFailure("the server closed the session");
    }
}

} // namespace brevalo::bench
