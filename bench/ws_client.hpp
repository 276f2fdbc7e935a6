#pragma once

// A lean WebSocket client on a plain socket: a benchmark client must cost less than what it
// measures, so payloads are looked at where they lie in the receive buffer, never copied.

#include "system.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace brevalo::bench {

// Cuts a server's byte stream into frames and hands on the payload of data frames piece by
// piece, as the pieces arrive.
class frameParser {
public:
    // Gives false once a close frame has come, or on a frame no server sends (a masked one).
    template <class OnPayload>
    bool feed(std::string_view bytes, OnPayload&& onPayload) {
        while (!bytes.empty()) {
            if (left_ > 0) {
                auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
                if (opcode_ <= 2) onPayload(bytes.substr(0, n)); // continuation, text, binary
                bytes.remove_prefix(n);
                left_ -= n;
                continue;
            }
            header_[have_++] = static_cast<unsigned char>(bytes.front());
            bytes.remove_prefix(1);
            if (!headerDone()) continue;
            if (opcode_ == 8 || masked_) return false;
        }
        return true;
    }

    std::uint64_t frames() const { return frames_; }

private:
    bool headerDone();

    unsigned char header_[14];
    std::size_t have_ = 0;
    std::uint64_t left_ = 0;
    int opcode_ = 0;
    bool masked_ = false;
    std::uint64_t frames_ = 0;
};

// One terminal session seen from the client side.
class wsSession {
public:
    // Connects to the server and opens /ws with its token, within the deadline.
    static wsSession open(const serverProcess& server, benchClock::time_point deadline);

    int fd() const { return socket_.get(); }
    frameParser* frames() { return &parser_; }

    // One masked text frame, as a browser sends it.
    void send(std::string_view payload);
    // Keys as a browser sends them: {"type":"data","data":keys}.
    void type(std::string_view keys);
    // Says goodbye and hangs up, as a closing tab does.
    void close();

    // Reads until at least size bytes of terminal output are in out.
    void receive(std::string& out, std::size_t size, benchClock::time_point deadline);

    // What arrived after the handshake's answer, before the caller started reading.
    std::string takeEarly() { return std::exchange(early_, {}); }

private:
    bool sendFrame(int opcode, std::string_view payload);

    uniqueFd socket_;
    frameParser parser_;
    std::string early_;
    std::uint32_t maskSeed_ = 0x9e3779b9u;
};

} // namespace brevalo::bench
