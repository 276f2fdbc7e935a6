// Client messages: any payload decodes or is refused without harm, decoded text is UTF-8,
// what decodes agrees with Boost.JSON's own reading of the whole payload, and the decoder
// comes to the same a piece at a time.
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

int hexDigits(std::string_view s) {
    int v = 0;
    for (char c : s) {
        int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The payload with each \u escape of a lone surrogate rewritten as \ufffd, which Boost.JSON
// reads as the decoder should read the lone one. The decoder does this on its own, a piece at a
// time and without following the strings; this follows them, over the whole payload.
std::string withoutLoneSurrogates(std::string_view json) {
    auto escapeAt = [&](std::size_t i) {
        bool escape = i + 6 <= json.size() && json[i] == '\\' && json[i + 1] == 'u';
        return escape ? hexDigits(json.substr(i + 2, 4)) : -1;
    };
    std::string out(json);
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] == '"') inString = !inString;
        if (!inString || json[i] != '\\') continue;
        int unit = escapeAt(i);
        if (unit < 0) {
            ++i; // an escaped character: skip it
            continue;
        }
        bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
        int next = escapeAt(i + 6);
        if (high && next >= 0xDC00 && next <= 0xDFFF) {
            i += 11; // a surrogate pair: one character
            continue;
        }
        if (high || low) out.replace(i + 2, 4, "fffd");
        i += 5;
    }
    return out;
}

// A Boost.JSON value keeps one member per repeated key, so only payloads without one are
// compared. A key that folds to a field's name shows as that name in quotes unless one of its
// letters is escaped: payloads with a \u escape of a letter are left out, and a count that also
// takes in values only leaves more payloads out.
bool comparable(std::string_view payload) {
    for (auto at = payload.find("\\u"); at != std::string_view::npos; at = payload.find("\\u", at + 1)) {
        int unit = hexDigits(payload.substr(at + 2, 4));
        if ((unit >= 'A' && unit <= 'Z') || (unit >= 'a' && unit <= 'z') || unit == 0x17F) return false;
    }
    auto f = folded(payload);
    for (auto name : {"\"type\"", "\"data\"", "\"cols\"", "\"rows\"", "\"parsed\""})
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
        } else if (key == "cols" || key == "rows" || key == "parsed") {
            if (!value.is_int64()) return std::nullopt;
            (key == "cols" ? m.Cols : key == "rows" ? m.Rows : m.Parsed) = value.get_int64();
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
        if (auto* parsed = std::get_if<outputParsed>(&action)) FUZZ_CHECK(std::get<outputParsed>(same).total == parsed->total);
    }

    if (comparable(payload)) {
        json::parse_options options;
        options.allow_invalid_utf8 = true;
        options.max_depth = 10000;
        json::error_code ec;
        auto value = json::parse(withoutLoneSurrogates(payload), ec, {}, options);
        auto want = ec ? std::nullopt : expected(value);
        FUZZ_CHECK(msg.has_value() == want.has_value());
        if (msg && want) {
            FUZZ_CHECK(msg->Type == want->Type);
            FUZZ_CHECK(msg->Data == want->Data);
            FUZZ_CHECK(msg->Cols == want->Cols);
            FUZZ_CHECK(msg->Rows == want->Rows);
            FUZZ_CHECK(msg->Parsed == want->Parsed);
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
