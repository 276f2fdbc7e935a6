#include "session/message.hpp"

#include "session/utf8.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstring>

namespace brevalo {

namespace json = boost::json;

namespace {

enum class field { none, type, data, cols, rows, parsed };

// Key matching ignores case: ASCII letters, and the long s (U+017F), which Unicode case
// folding maps onto the s of "cols" and "rows".
field fieldNamed(std::string_view key) {
    if (key == "type") return field::type;
    if (key == "data") return field::data;
    std::string folded;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key.substr(i, 2) == "\xC5\xBF") {
            folded += 's';
            ++i;
        } else {
            char c = key[i];
            folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    if (folded == "type") return field::type;
    if (folded == "data") return field::data;
    if (folded == "cols") return field::cols;
    if (folded == "rows") return field::rows;
    if (folded == "parsed") return field::parsed;
    return field::none;
}

// Fills a wsMsg from the parser's events. Only the top-level object's members matter;
// anything nested below an unknown key is skipped.
struct wsMsgHandler {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    wsMsg msg;
    std::size_t depth = 0; // 1 inside the top-level object
    field pending = field::none;
    std::string key;
    std::string text;

    bool fail(json::error_code& ec) {
        ec = json::error::syntax;
        return false;
    }
    bool isText() const { return pending == field::type || pending == field::data; }
    bool isNumber() const { return pending == field::cols || pending == field::rows || pending == field::parsed; }
    std::int64_t& number() { return pending == field::cols ? msg.Cols : pending == field::rows ? msg.Rows : msg.Parsed; }
    // A value other than an integer, a string or null: wrong for every field.
    bool otherValue(json::error_code& ec) {
        if (depth == 0 || (depth == 1 && pending != field::none)) return fail(ec);
        return true;
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code& ec) {
        if (depth == 1 && pending != field::none) return fail(ec);
        ++depth;
        return true;
    }
    bool on_object_end(std::size_t, json::error_code&) {
        if (--depth == 1) pending = field::none;
        return true;
    }
    bool on_array_begin(json::error_code& ec) {
        if (depth == 0 || (depth == 1 && pending != field::none)) return fail(ec);
        ++depth;
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) {
        if (--depth == 1) pending = field::none;
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth == 1) key.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        if (depth != 1) return true;
        key.append(s.data(), s.size());
        pending = fieldNamed(key);
        key.clear();
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth == 0) return fail(ec);
        if (depth == 1 && isText()) text.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth == 0 || (depth == 1 && isNumber())) return fail(ec);
        if (depth == 1 && isText()) {
            text.append(s.data(), s.size());
            // Valid text, by far the most common, is kept rather than copied.
            auto& value = pending == field::type ? msg.Type : msg.Data;
            value = validUtf8Prefix(text) == text.size() ? std::move(text) : toValidUtf8(text);
            text.clear();
        }
        if (depth == 1) pending = field::none;
        return true;
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) {
        if (depth == 0 || (depth == 1 && isText())) return fail(ec);
        if (depth == 1 && isNumber()) number() = i;
        if (depth == 1) pending = field::none;
        return true;
    }
    // Beyond the signed 64-bit range, or with a fraction or an exponent.
    bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
    bool on_double(double, json::string_view, json::error_code& ec) { return scalar(ec); }
    bool on_bool(bool, json::error_code& ec) { return scalar(ec); }
    // Null empties a field, whatever an earlier value of the same key put there.
    bool on_null(json::error_code&) {
        if (depth != 1) return true;
        if (pending == field::type) msg.Type.clear();
        if (pending == field::data) msg.Data.clear();
        if (isNumber()) number() = 0;
        pending = field::none;
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code& ec) { return fail(ec); }
    bool on_comment(json::string_view, json::error_code& ec) { return fail(ec); }

    bool scalar(json::error_code& ec) {
        if (!otherValue(ec)) return false;
        if (depth == 1) pending = field::none;
        return true;
    }
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

// The parser refuses a \u escape of a lone surrogate; like any other text that is not a
// character, it should decode as U+FFFD. Gives the payload with such escapes rewritten as
// \ufffd, or nothing when it has none.
std::optional<std::string> withoutLoneSurrogates(std::string_view json) {
    if (json.find("\\u") == std::string_view::npos) return std::nullopt;
    auto escapeAt = [&](std::size_t i) {
        bool escape = i + 6 <= json.size() && json[i] == '\\' && json[i + 1] == 'u';
        return escape ? hexDigits(json.substr(i + 2, 4)) : -1;
    };
    std::optional<std::string> out;
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (!inString) {
            inString = json[i] == '"';
            continue;
        }
        if (json[i] == '"') {
            inString = false;
            continue;
        }
        if (json[i] != '\\') continue;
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
        if (high || low) {
            if (!out) out.emplace(json);
            out->replace(i + 2, 4, "fffd");
        }
        i += 5;
    }
    return out;
}

json::parse_options parseOptions() {
    json::parse_options options;
    options.allow_invalid_utf8 = true;
    options.max_depth = 10000;
    return options;
}

std::optional<wsMsg> parse(std::string_view payload) {
    json::basic_parser<wsMsgHandler> parser(parseOptions());
    json::error_code ec;
    auto used = parser.write_some(false, payload.data(), payload.size(), ec);
    if (ec || !parser.done()) return std::nullopt;
    for (auto c : payload.substr(used))
        if (!isJsonSpace(c)) return std::nullopt;
    return std::move(parser.handler().msg);
}

} // namespace

std::optional<wsMsg> decodeWsMsg(std::string_view payload) {
    auto fixed = withoutLoneSurrogates(payload);
    return parse(fixed ? std::string_view(*fixed) : payload);
}

namespace {

// A keystroke as the page sends it, {"type":"data","data":"..."}, whose text needs no
// unescaping and is valid UTF-8: what the decoder would make of it, without decoding.
std::optional<std::string_view> plainKeystroke(std::string_view payload) {
    constexpr std::string_view head = R"({"type":"data","data":")", tail = R"("})";
    if (payload.size() < head.size() + tail.size() || !payload.starts_with(head) || !payload.ends_with(tail))
        return std::nullopt;
    auto text = payload.substr(head.size(), payload.size() - head.size() - tail.size());
    for (unsigned char c : text)
        if (c == '"' || c == '\\' || c < 0x20) return std::nullopt;
    if (validUtf8Prefix(text) != text.size()) return std::nullopt;
    return text;
}

// What a decoded message with a type asks for.
clientAction actionOf(wsMsg&& msg) {
    if (msg.Type == "data") {
        if (msg.Data.empty()) return noAction{};
        return terminalInput{std::move(msg.Data)};
    }
    if (msg.Type == "resize") {
        if (msg.Cols <= 0 || msg.Rows <= 0) return noAction{};
        return windowSize{static_cast<std::uint16_t>(msg.Rows), static_cast<std::uint16_t>(msg.Cols)};
    }
    if (msg.Type == "ack") {
        if (msg.Parsed < 0) return noAction{};
        return outputParsed{static_cast<std::uint64_t>(msg.Parsed)};
    }
    return noAction{};
}

} // namespace

clientAction interpretMessage(std::string_view payload) {
    if (auto text = plainKeystroke(payload)) {
        if (text->empty()) return noAction{};
        return terminalInput{std::string(*text)};
    }
    auto msg = decodeWsMsg(payload);
    if (!msg || msg->Type.empty()) return terminalInput{std::string(payload)};
    return actionOf(std::move(*msg));
}

clientAction interpretMessage(std::string&& payload) {
    // A small payload is copied to fit: a queue of keystrokes keeps no read buffers.
    constexpr std::size_t keptWhole = 64 * 1024;
    if (payload.size() < keptWhole) return interpretMessage(std::string_view(payload));
    pieceByPiece large(std::move(payload));
    while (large.step()) {
    }
    return large.take();
}

// The same rules as above, in stages: is it input as the page sends it, with no escapes but
// those of quotes, backslashes and line ends (its text looked at a piece at a time), then its
// text unescaped to the front of the buffer; else the JSON parsed a piece at a time.
struct pieceByPiece::state {
    constexpr static std::string_view head = R"({"type":"data","data":")", tail = R"("})";
    enum class stage { simpleText, unescape, parse, done };

    state(std::string p, std::size_t n)
        : payload(std::move(p)), piece(std::max<std::size_t>(n, 1)), parser(parseOptions()) {}

    std::string payload;
    std::size_t piece;
    stage now = stage::simpleText;
    std::size_t at = 0;      // how far the stage has come in its text
    std::size_t written = 0; // of the unescaped text
    json::basic_parser<wsMsgHandler> parser;
    clientAction action = noAction{};

    std::string_view text() const {
        return std::string_view(payload).substr(head.size(), payload.size() - head.size() - tail.size());
    }
    bool maybeSimple() const {
        return payload.size() >= head.size() + tail.size() && payload.starts_with(head) && payload.ends_with(tail);
    }

    // Whether the next piece of the text is plain, or escaped only by one of the escapes a
    // page uses for a paste's quotes, backslashes and line ends; moves on.
    bool simplePiece() {
        auto rest = text().substr(at);
        auto end = std::min(piece, rest.size());
        // A piece ends before a character's first byte, unless the text ends first.
        while (end < rest.size() && end > 0 && (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80) --end;
        if (end == 0) end = std::min(rest.size(), piece + 3);
        for (std::size_t i = 0; i < end; ++i) {
            auto c = static_cast<unsigned char>(rest[i]);
            if (c == '\\') {
                if (++i == rest.size() || std::string_view("\"\\/bfnrt").find(rest[i]) == std::string_view::npos)
                    return false;
                end = std::max(end, i + 1); // an escape cut by the piece's end is taken whole
            } else if (c == '"' || c < 0x20) {
                return false;
            }
        }
        // Escapes are ASCII, so the text is valid UTF-8 exactly when what it stands for is.
        if (validUtf8Prefix(rest.substr(0, end)) != end) return false;
        at += end;
        return true;
    }

    // Writes the next piece of the text, unescaped, to the front of the buffer, after what
    // earlier pieces wrote there; written never overtakes where the text is read. Gives false
    // once the text has been written whole.
    bool unescapePiece() {
        auto* out = payload.data();
        const auto last = head.size() + text().size();
        auto from = head.size() + at, until = std::min(last, from + piece);
        while (from < until) {
            auto* escape = static_cast<const char*>(std::memchr(out + from, '\\', until - from));
            auto run = escape ? static_cast<std::size_t>(escape - (out + from)) : until - from;
            std::memmove(out + written, out + from, run);
            written += run;
            from += run;
            if (!escape) break;
            static constexpr std::string_view escaped = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
            out[written++] = meant[escaped.find(out[from + 1])];
            from += 2;
        }
        at = from - head.size();
        return from < last;
    }

    void fallBackToRaw() { action = terminalInput{std::move(payload)}; }

    void finishParse(json::error_code ec, std::size_t used, std::size_t from) {
        now = stage::done;
        if (!ec && !parser.done()) parser.write_some(false, nullptr, 0, ec);
        bool whole = !ec && parser.done();
        for (std::size_t i = from + used; whole && i < payload.size(); ++i) whole = isJsonSpace(payload[i]);
        auto msg = std::move(parser.handler().msg);
        if (!whole || msg.Type.empty()) return fallBackToRaw();
        action = actionOf(std::move(msg));
    }
};

pieceByPiece::pieceByPiece(std::string payload, std::size_t piece)
    : s_(std::make_unique<state>(std::move(payload), piece)) {
    if (!s_->maybeSimple()) s_->now = state::stage::parse;
}

pieceByPiece::~pieceByPiece() = default;

bool pieceByPiece::step() {
    auto& s = *s_;
    using stage = state::stage;
    switch (s.now) {
    case stage::simpleText:
        if (!s.simplePiece()) {
            s.now = stage::parse;
            s.at = 0;
        } else if (s.at == s.text().size()) {
            s.now = s.text().empty() ? stage::done : stage::unescape;
            s.at = 0;
        }
        return true;
    case stage::unescape:
        if (s.unescapePiece()) return true;
        s.payload.resize(s.written);
        s.action = terminalInput{std::move(s.payload)};
        s.now = stage::done;
        return false;
    case stage::parse: {
        // The parser refuses lone surrogates, which decode as U+FFFD: a payload with a \u escape
        // is decoded in one go, by the rules of the whole.
        auto n = std::min(s.piece, s.payload.size() - s.at);
        if (std::string_view(s.payload).substr(s.at, n + 1).find("\\u") != std::string_view::npos) {
            s.action = interpretMessage(std::string_view(s.payload));
            s.now = stage::done;
            return false;
        }
        json::error_code ec;
        auto used = s.parser.write_some(true, s.payload.data() + s.at, n, ec);
        if (ec || used < n || s.at + n == s.payload.size()) {
            s.finishParse(ec, used, s.at);
            return false;
        }
        s.at += n;
        return true;
    }
    case stage::done:
        break;
    }
    return false;
}

clientAction pieceByPiece::take() { return std::move(s_->action); }

} // namespace brevalo
