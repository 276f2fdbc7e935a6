// Client messages: any payload decodes or is refused without harm, decoded text is UTF-8,
// and what decodes agrees with Boost.JSON's own reading of the payload.
#include "session/message.hpp"
#include "session/utf8.hpp"

#include "check.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

using namespace brevalo;
namespace json = boost::json;

namespace {

// ASCII case and the long s folded, as keys are matched.
std::string folded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.substr(i, 2) == "\xC5\xBF") {
            out += 's';
            ++i;
        } else {
            out += (s[i] >= 'A' && s[i] <= 'Z') ? char(s[i] - 'A' + 'a') : s[i];
        }
    }
    return out;
}

std::size_t count(std::string_view s, std::string_view what) {
    std::size_t n = 0;
    for (auto at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// A Boost.JSON value keeps one member per repeated key, and Boost.JSON rejects the lone
// surrogate escapes that the decoder reads as U+FFFD, so only payloads free of both are
// compared. Without \u escapes, a key that folds to a field's name shows as that name in
// quotes; a count that also takes in values only leaves more payloads out.
bool comparable(std::string_view payload) {
    if (payload.find("\\u") != std::string_view::npos) return false;
    auto f = folded(payload);
    for (auto name : {"\"type\"", "\"data\"", "\"cols\"", "\"rows\""})
        if (count(f, name) > 1) return false;
    return true;
}

// What the payload should decode to, read from the Boost.JSON value.
std::optional<wsMsg> expected(const json::value& v) {
    wsMsg m;
    if (v.is_null()) return m;
    if (!v.is_object()) return std::nullopt;
    for (const auto& member : v.get_object()) {
        auto key = folded(member.key());
        const auto& value = member.value();
        if (value.is_null()) continue;
        if (key == "type" || key == "data") {
            if (!value.is_string()) return std::nullopt;
            (key == "type" ? m.Type : m.Data) = toValidUtf8(value.get_string());
        } else if (key == "cols" || key == "rows") {
            if (!value.is_int64()) return std::nullopt;
            (key == "cols" ? m.Cols : m.Rows) = value.get_int64();
        }
    }
    return m;
}

// The payload with its open strings, arrays and objects closed. Byte mutations rarely
// balance nested JSON on their own; closing it turns a cut-off payload into a whole one.
std::string closed(std::string_view payload) {
    std::string closers;
    bool inString = false;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        char c = payload[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            closers += c == '{' ? '}' : ']';
        } else if ((c == '}' || c == ']') && !closers.empty()) {
            closers.pop_back();
        }
    }
    std::string out(payload);
    if (inString) out += '"';
    out.append(closers.rbegin(), closers.rend());
    return out;
}

void check(std::string_view payload) {
    auto msg = decodeWsMsg(payload);
    if (msg) {
        FUZZ_CHECK(isUtf8(msg->Type));
        FUZZ_CHECK(isUtf8(msg->Data));
        FUZZ_CHECK(toValidUtf8(msg->Type) == msg->Type);
        FUZZ_CHECK(toValidUtf8(msg->Data) == msg->Data);
    }

    // The terminal gets the payload as it is, or decoded text.
    auto action = interpretMessage(payload);
    if (auto* input = std::get_if<terminalInput>(&action)) {
        FUZZ_CHECK(input->bytes == payload || (msg && input->bytes == msg->Data));
        FUZZ_CHECK(!input->bytes.empty() || payload.empty());
    } else {
        FUZZ_CHECK(msg && !msg->Type.empty());
    }

    // A piece at a time, as a large payload is taken apart, it comes to the same.
    for (std::size_t piece : {1, 3, 16}) {
        pieceByPiece slowly{std::string(payload), piece};
        while (slowly.step()) {
        }
        auto same = slowly.take();
        FUZZ_CHECK(same.index() == action.index());
        if (auto* input = std::get_if<terminalInput>(&action)) FUZZ_CHECK(std::get<terminalInput>(same).bytes == input->bytes);
        if (auto* size = std::get_if<windowSize>(&action))
            FUZZ_CHECK(std::get<windowSize>(same).rows == size->rows && std::get<windowSize>(same).cols == size->cols);
    }

    if (comparable(payload)) {
        json::parse_options options;
        options.allow_invalid_utf8 = true;
        options.max_depth = 10000;
        json::error_code ec;
        auto value = json::parse(payload, ec, {}, options);
        auto want = ec ? std::nullopt : expected(value);
        FUZZ_CHECK(msg.has_value() == want.has_value());
        if (msg && want) {
            FUZZ_CHECK(msg->Type == want->Type);
            FUZZ_CHECK(msg->Data == want->Data);
            FUZZ_CHECK(msg->Cols == want->Cols);
            FUZZ_CHECK(msg->Rows == want->Rows);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view payload(reinterpret_cast<const char*>(data), size);
    check(payload);
    auto whole = closed(payload);
    if (whole != payload) check(whole);
    return 0;
}
