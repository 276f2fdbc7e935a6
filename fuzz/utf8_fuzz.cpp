// Terminal output cut into messages. The first byte gives how many read sizes follow (its
// low four bits), each as two bytes; the rest is the output, read in turn by those sizes as
// the terminal would return it.
#include "session/utf8.hpp"

#include "check.hpp"

#include <cstring>
#include <string>
#include <vector>

using namespace brevalo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t count = data[0] & 0xF;
    std::vector<std::size_t> sizes;
    std::size_t at = 1;
    for (; sizes.size() < count && at + 2 <= size; at += 2) sizes.push_back(data[at] << 8 | data[at + 1]);
    std::string_view output(reinterpret_cast<const char*>(data) + at, size - at);
    bool valid = isUtf8(output);

    utf8Joiner joiner;
    std::string sent;
    auto send = [&](std::string_view message, std::size_t read) {
        FUZZ_CHECK(isUtf8(message));
        if (valid) FUZZ_CHECK(message.size() <= utf8Joiner::capacity);
        // A message holds what was held back and what was read now, no more.
        if (valid) FUZZ_CHECK(message.size() <= read + 3);
        sent += message;
    };

    std::size_t done = 0;
    for (std::size_t i = 0; done < output.size(); ++i) {
        auto space = joiner.space();
        FUZZ_CHECK(space.size() >= utf8Joiner::capacity - 3);
        std::size_t n = space.size();
        if (!sizes.empty()) n = 1 + sizes[i % sizes.size()] % space.size();
        n = std::min(n, output.size() - done);
        std::memcpy(space.data(), output.data() + done, n);
        done += n;
        send(joiner.take(n), n);
    }
    send(joiner.finish(), 0);

    if (valid) FUZZ_CHECK(sent == output);
    FUZZ_CHECK(sent == toValidUtf8(output));
    FUZZ_CHECK(isUtf8(sent));
    return 0;
}
