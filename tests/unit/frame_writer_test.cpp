// The frame writer's rules: write now and keep the rest, the pong rule, nothing after a close,
// the limit for what is kept, and its loop's end.

#include "io/unique_fd.hpp"
#include "run_until.hpp"
#include "ws/close_code.hpp"
#include "ws/frame_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A writer on one end of a socket pair, its loop running on io; the test is the client.
class FrameWriter : public ::testing::Test {
protected:
    FrameWriter() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
        client_ = brevalo::uniqueFd(pair[1]);
        tcp::socket server(io_);
        server.assign(tcp::v4(), pair[0]);
        writer_.emplace(std::move(server), tasks_);
    }

    // The writer's tasks end with it, as its owner joins them.
    ~FrameWriter() override {
        bool joined = false;
        writer_->shut();
        asio::co_spawn(io_, tasks_.join(), [&](std::exception_ptr) { joined = true; });
        EXPECT_TRUE(runUntil(io_, [&] { return joined; })) << "a task of the writer's outlived its connection";
    }


    // Lets the event loop run for a while without the client reading.
    void turn(std::chrono::milliseconds d) {
        io_.restart();
        io_.run_for(d);
    }

    // What has arrived for the client, reading as it comes (the loop runs between reads) until
    // the writer has nothing left and the loop nothing ready; eof tells whether the stream
    // has ended.
    std::string receive(bool* eof = nullptr) {
        std::string got;
        for (bool lastLook = false;;) {
            char chunk[1 << 16];
            auto n = ::recv(client_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                got.append(chunk, static_cast<std::size_t>(n));
                lastLook = false;
                continue;
            }
            if (n == 0 || errno != EAGAIN) {
                if (eof) *eof = true;
                break;
            }
            if (lastLook) break;
            // The writer's next write runs as soon as the socket takes it: a large frame
            // arrives in as many quick rounds as it takes socket buffers.
            io_.restart();
            if (io_.poll() == 0) {
                if (writer_->idle()) lastLook = true;
                else io_.run_one_for(10ms);
            }
        }
        return got;
    }

    static std::string frame(unsigned char first, const std::string& payload) {
        std::string bytes{static_cast<char>(first)};
        bytes += static_cast<char>(payload.size()); // payloads here are under 126 bytes
        return bytes + payload;
    }

    // A frame far larger than the socket pair buffers, so that most of it is kept.
    static std::string bulk() { return std::string(1 << 20, 'x'); }

    asio::io_context io_;
    brevalo::uniqueFd client_;
    brevalo::taskGroup tasks_;
    std::optional<brevalo::frameWriter> writer_;
};

TEST_F(FrameWriter, WritesAtOnceAndSendsWhatItKeptInOrder) {
    const auto first = frame(0x81, "hello");
    EXPECT_FALSE(writer_->write(asio::buffer(first)));
    EXPECT_TRUE(writer_->idle());
    char now[16];
    ASSERT_EQ(::recv(client_.get(), now, sizeof now, MSG_DONTWAIT), static_cast<ssize_t>(first.size()))
        << "a frame the socket takes goes out without a turn of the event loop";

    const auto large = bulk(), after = frame(0x81, "after");
    EXPECT_FALSE(writer_->write(asio::buffer(large)));
    EXPECT_FALSE(writer_->idle());
    EXPECT_FALSE(writer_->write(asio::buffer(after)));
    bool drained = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
        co_await writer_->drained();
        drained = true;
    }, asio::detached);
    settle(io_);
    EXPECT_FALSE(drained) << "drained while the client has not read";
    EXPECT_EQ(receive(), large + after);
    EXPECT_TRUE(drained);
    EXPECT_TRUE(writer_->idle());
}

// Only the latest ping needs its answer, and one that cannot start within a second is dropped;
// a pong the socket takes at once always goes.
TEST_F(FrameWriter, KeptPongsGiveWayToTheLatestAndExpire) {
    const auto large = bulk();
    const auto pongA = frame(0x8a, "a"), pongB = frame(0x8a, "b");

    ASSERT_FALSE(writer_->sendPong("a"));
    EXPECT_EQ(receive(), pongA);

    // The client reads at its own pace, which a busy machine may slow past the limit; then the
    // pong may rightly be gone, and the case is tried again. A writer that drops, or sends, a
    // pong it should not does so every time.
    bool inTime = false;
    for (int attempt = 0; attempt < 10 && !inTime; ++attempt) {
        ASSERT_FALSE(writer_->write(asio::buffer(large)));
        const auto kept = std::chrono::steady_clock::now();
        ASSERT_FALSE(writer_->sendPong("a"));
        ASSERT_FALSE(writer_->sendPong("b"));
        const auto got = receive();
        inTime = std::chrono::steady_clock::now() - kept < brevalo::frameWriter::pongLimit;
        if (inTime) EXPECT_EQ(got, large + pongB);
        else EXPECT_TRUE(got == large + pongB || got == large) << got.size() << " bytes";
    }
    EXPECT_TRUE(inTime) << "ten tries each took the client longer than a pong may wait";

    ASSERT_FALSE(writer_->write(asio::buffer(large)));
    ASSERT_FALSE(writer_->sendPong("c"));
    turn(brevalo::frameWriter::pongLimit + 500ms);
    EXPECT_EQ(receive(), large) << "a pong that waited past its limit still went";
}

TEST_F(FrameWriter, TakesNothingAfterACloseFrame) {
    const auto close = frame(0x88, ""), text = frame(0x81, "late");
    ASSERT_FALSE(writer_->sendClose(brevalo::closeCode::noCode));
    EXPECT_EQ(writer_->write(asio::buffer(text)), asio::error::shut_down);
    EXPECT_EQ(writer_->sendText("late"), asio::error::shut_down);
    EXPECT_EQ(receive(), close);
}

TEST_F(FrameWriter, GivesUpWhatTheClientDoesNotTakeInTime) {
    const auto large = bulk();
    ASSERT_FALSE(writer_->write(asio::buffer(large)));
    writer_->giveUpAfter(100ms);
    EXPECT_TRUE(runUntil(io_, [&] { return writer_->idle(); })) << "what the client did not take was kept";
    EXPECT_TRUE(writer_->sendText("late")) << "a frame was taken after the rest was given up";
    bool eof = false;
    auto got = receive(&eof);
    EXPECT_TRUE(eof) << "the connection stayed open";
    EXPECT_LT(got.size(), large.size());
}

TEST_F(FrameWriter, ShutsItsSendingSideOnceAllHasGone) {
    const auto large = bulk();
    ASSERT_FALSE(writer_->write(asio::buffer(large)));
    writer_->shutWhenSent();
    EXPECT_EQ(writer_->sendText("late"), asio::error::shut_down);
    bool eof = false;
    EXPECT_EQ(receive(&eof), large);
    EXPECT_TRUE(eof);
}

// Closing sends what is kept within its limit and ends the stream.
TEST_F(FrameWriter, CloseFinishesSendingAndEndsTheStream) {
    const auto large = bulk();
    ASSERT_FALSE(writer_->write(asio::buffer(large)));
    bool closed = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
        co_await writer_->close(10s, 100ms); // the limit itself is another test's
        closed = true;
    }, asio::detached);
    settle(io_);
    EXPECT_FALSE(closed);
    bool eof = false;
    EXPECT_EQ(receive(&eof), large);
    EXPECT_TRUE(eof);
    EXPECT_TRUE(runUntil(io_, [&] { return closed; }));
}

} // namespace
