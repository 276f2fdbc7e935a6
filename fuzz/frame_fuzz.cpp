// The frame reader's parser on a client's bytes: the same messages, pings, close and failure
// whether the bytes come at once or in pieces of any size, taken apart in place or into a
// buffer of their own; never more payload than bytes; and its UTF-8 check agrees with a
// decoder written apart. The first byte seeds the pieces' sizes.
#include "ws/frame_parser.hpp"

#include "check.hpp"

#include <random>
#include <string>
#include <vector>

using namespace brevalo;

namespace {

// What the parser made of wire, as text: each event with its payload or code, then what the
// message still being read had so far.
std::string transcript(const std::string& wire, std::minstd_rand* pieces) {
    frameParser parser;
    std::vector<unsigned char> bytes(wire.begin(), wire.end());
    std::vector<unsigned char> apart(wire.size());
    std::string log, message;
    std::size_t payloadTotal = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t size = bytes.size() - at;
        if (pieces) size = std::min<std::size_t>(size, 1 + (*pieces)() % 40);
        // In place when in pieces, as the reader does; into a buffer of its own at once.
        unsigned char* const in = bytes.data() + at;
        unsigned char* const out = pieces ? in : apart.data();
        std::size_t taken = 0, payload = 0;
        for (bool more = true; more;) {
            const auto step = parser.parse(out + payload, in + taken, size - taken);
            FUZZ_CHECK(step.taken <= size - taken);
            message.append(reinterpret_cast<const char*>(out + payload), step.payload);
            taken += step.taken;
            payload += step.payload;
            FUZZ_CHECK(payload <= taken);
            more = false;
            switch (step.what) {
            case frameParser::event::needMore:
                FUZZ_CHECK(taken == size);
                break;
            case frameParser::event::messageEnd:
                log += "message " + std::to_string(message.size()) + ":" + message + "\n";
                message.clear();
                more = true;
                break;
            case frameParser::event::ping:
                FUZZ_CHECK(parser.control().size() <= 125);
                log += "ping:" + std::string(parser.control()) + "\n";
                more = true;
                break;
            case frameParser::event::closed:
            case frameParser::event::failed: {
                const bool closed = step.what == frameParser::event::closed;
                const auto code = parser.closeCode();
                FUZZ_CHECK(closed || code == closeCode::protocolError || code == closeCode::invalidText);
                FUZZ_CHECK(!closed || code == closeCode::noCode || (code >= 1000 && code != 1005 && code != 1006));
                // Once done, it takes nothing more.
                const auto after = parser.parse(out, in + taken, size - taken);
                FUZZ_CHECK(after.what == step.what && after.taken == 0 && after.payload == 0);
                return log + (closed ? "closed " : "failed ") + std::to_string(code) + "\n";
            }
            }
            if (taken == size) break;
        }
        payloadTotal += payload;
        at += size;
    }
    FUZZ_CHECK(payloadTotal <= wire.size());
    return log + "partial:" + message + "\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string wire(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::minstd_rand pieces(data[0] + 1u);
    FUZZ_CHECK(transcript(wire, &pieces) == transcript(wire, nullptr));

    // The UTF-8 check, fed the same bytes in two pieces, against the independent decoder.
    utf8Check whole, split;
    const auto* bytes = reinterpret_cast<const unsigned char*>(wire.data());
    const std::size_t cut = data[0] % (wire.size() + 1);
    const bool wholeValid = whole.take(bytes, wire.size()) && whole.complete();
    const bool splitValid = split.take(bytes, cut) && split.take(bytes + cut, wire.size() - cut) && split.complete();
    FUZZ_CHECK(wholeValid == isUtf8(wire));
    FUZZ_CHECK(splitValid == wholeValid);
    return 0;
}
