#include "session/message.hpp"

#include "session/utf8.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

namespace brevalo {

namespace json = boost::json;
using boost::system::result;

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

// Where s may be cut without splitting a character: before the start of one that its end cuts
// short, or that more bytes could still make whole.
std::size_t wholeCharacters(std::string_view s) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, s.size()); ++back) {
        auto c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80) continue; // a continuation byte
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back ? s.size() - back : s.size();
    }
    return s.size();
}

// A string as the parser gives it, in parts that may cut a character, made valid UTF-8 a part
// at a time: a long paste is checked as it comes, not all at once at its end.
class validText {
public:
    // A long text takes room at once for as much as it can become (unless bytes that are not
    // UTF-8 grow into U+FFFD), so that it is not copied as it grows.
    void reserve(std::size_t most) {
        if (text_.capacity() < most) text_.reserve(most);
    }
    void append(std::string_view part) {
        std::string joined;
        if (!held_.empty()) part = joined = std::exchange(held_, {}) + std::string(part);
        auto whole = part.substr(0, wholeCharacters(part));
        if (validUtf8Prefix(whole) == whole.size()) text_.append(whole);
        else text_ += toValidUtf8(whole);
        held_.assign(part.substr(whole.size()));
    }
    // The text, with a character still cut short at its end as U+FFFD.
    std::string take() {
        if (!held_.empty()) text_ += toValidUtf8(std::exchange(held_, {}));
        return std::exchange(text_, {});
    }

private:
    std::string text_;
    std::string held_; // the start of a character whose rest is in the next part
};

// Fills a wsMsg from the parser's events. Only the top-level object's members matter;
// anything nested below an unknown key is skipped.
struct wsMsgHandler {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit wsMsgHandler(std::size_t payloadSize) : longestText(payloadSize) {}

    std::size_t longestText; // that the payload can hold
    wsMsg msg;
    std::size_t depth = 0; // 1 inside the top-level object
    field pending = field::none;
    std::string key;
    validText text;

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
        if (depth == 1 && isText()) {
            text.reserve(longestText);
            text.append(s);
        }
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth == 0 || (depth == 1 && isNumber())) return fail(ec);
        if (depth == 1 && isText()) {
            text.append(s);
            (pending == field::type ? msg.Type : msg.Data) = text.take();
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

// The UTF-16 unit of the \u escape at i, or -1 when there is none.
int escapedUnit(std::string_view json, std::size_t i) {
    if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return -1;
    int v = 0;
    for (char c : json.substr(i + 2, 4)) {
        int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

json::parse_options parseOptions() {
    json::parse_options options;
    options.allow_invalid_utf8 = true;
    options.max_depth = 10000;
    return options;
}

// Decodes a payload a piece at a time with Boost.JSON's parser, which keeps its place between
// pieces. The parser refuses the \u escape of a lone surrogate, which should read as U+FFFD like
// any other text that is not a character: such an escape is given to it as \ufffd. Backslashes
// are valid only inside strings, where each starts an escape, so the escapes are found without
// following the strings: the parser fails at a backslash anywhere else.
class jsonDecoder {
public:
    explicit jsonDecoder(std::string_view payload) : payload_(payload), parser_(parseOptions(), payload.size()) {}

    // Decodes about piece more bytes of the payload, further where an escape goes on; false
    // once the decoding has ended, and take() says what it found.
    bool step(std::size_t piece) {
        const auto until = std::min(payload_.size(), at_ + std::max<std::size_t>(piece, 1));
        if (!parser_.done()) {
            auto next = at_; // where the look for escapes goes on
            while (next < until) {
                auto* slash = static_cast<const char*>(std::memchr(payload_.data() + next, '\\', until - next));
                if (!slash) {
                    next = until;
                    break;
                }
                next = static_cast<std::size_t>(slash - payload_.data());
                auto unit = escapedUnit(payload_, next);
                if (unit < 0) {
                    next += 2; // an escaped character
                } else if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(payload_, next + 6))) {
                    next += 12; // a surrogate pair: one character
                } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
                    if (!giveUpTo(next + 2) || !giveReplacement()) break;
                    next += 6;
                } else {
                    next += 6;
                }
            }
            if (!parser_.done() && !ec_) giveUpTo(std::min(next, payload_.size()));
            if (ec_) return false;
        }
        if (parser_.done()) return trailingSpace(std::max(until, at_));
        if (at_ < payload_.size()) return true;
        // A number at the very end is whole only now.
        parser_.write_some(false, nullptr, 0, ec_);
        return false;
    }

    result<wsMsg> take() {
        if (ec_) return ec_;
        if (!parser_.done()) return json::make_error_code(json::error::incomplete);
        return std::move(parser_.handler().msg);
    }

private:
    // Gives the parser the payload from where it is up to to; false once it has failed or has
    // read a whole value.
    bool giveUpTo(std::size_t to) {
        at_ += parser_.write_some(true, payload_.data() + at_, to - at_, ec_);
        return !ec_ && !parser_.done();
    }
    // In place of the four digits of a lone surrogate's escape, which the parser is at.
    bool giveReplacement() {
        parser_.write_some(true, "fffd", 4, ec_);
        at_ += 4;
        return !ec_ && !parser_.done();
    }

    // Only white space may follow the value; it is looked at up to until.
    bool trailingSpace(std::size_t until) {
        if (!std::all_of(payload_.begin() + at_, payload_.begin() + until, isJsonSpace)) {
            ec_ = json::error::extra_data;
            return false;
        }
        at_ = until;
        return at_ < payload_.size();
    }

    std::string_view payload_;
    json::basic_parser<wsMsgHandler> parser_;
    std::size_t at_ = 0; // how much of the payload the parser has had
    json::error_code ec_;
};

} // namespace
result<wsMsg> decodeWsMsg(std::string_view payload) {
    jsonDecoder decoder(payload);
    while (decoder.step(payload.size())) {
    }
    return decoder.take();
}

namespace {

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
    auto msg = decodeWsMsg(payload);
    if (!msg || msg->Type.empty()) return terminalInput{std::string(payload)};
    return actionOf(std::move(*msg));
}

clientAction interpretMessage(std::string&& payload) {
    pieceByPiece whole(std::move(payload));
    while (whole.step()) {
    }
    return whole.take();
}

struct pieceByPiece::state {
    state(std::string p, std::size_t n) : payload(std::move(p)), piece(n), decoder(payload) {}

    std::string payload;
    std::size_t piece;
    jsonDecoder decoder; // reads payload, which is taken only once it is done
    clientAction action = noAction{};
};

pieceByPiece::pieceByPiece(std::string payload, std::size_t piece)
    : s_(std::make_unique<state>(std::move(payload), piece)) {}

pieceByPiece::~pieceByPiece() = default;

bool pieceByPiece::step() {
    auto& s = *s_;
    if (s.decoder.step(s.piece)) return true;
    auto msg = s.decoder.take();
    if (msg && !msg->Type.empty()) {
        s.action = actionOf(std::move(*msg));
    } else {
        // A small payload is copied to fit: a queue of keystrokes keeps no read buffers. A large
        // one becomes the input itself.
        constexpr std::size_t keptWhole = 64 * 1024;
        s.action = terminalInput{s.payload.size() < keptWhole ? std::string(s.payload) : std::move(s.payload)};
    }
    return false;
}

clientAction pieceByPiece::take() { return std::move(s_->action); }

} // namespace brevalo
