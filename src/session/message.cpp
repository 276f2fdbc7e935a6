#include "session/message.hpp"

#include "session/utf8.hpp"

#include <boost/json/basic_parser_impl.hpp>

namespace brevalo {

namespace json = boost::json;

namespace {

enum class field { none, type, data, cols, rows };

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
    bool isNumber() const { return pending == field::cols || pending == field::rows; }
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
        if (depth == 1 && isNumber()) (pending == field::cols ? msg.Cols : msg.Rows) = i;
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
        if (pending == field::cols) msg.Cols = 0;
        if (pending == field::rows) msg.Rows = 0;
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

std::optional<wsMsg> parse(std::string_view payload) {
    json::parse_options options;
    options.allow_invalid_utf8 = true;
    options.max_depth = 10000;
    json::basic_parser<wsMsgHandler> parser(options);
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
    if (auto text = plainKeystroke(payload)) {
        auto from = static_cast<std::size_t>(text->data() - payload.data()), size = text->size();
        payload.erase(0, from);
        payload.resize(size);
        return terminalInput{std::move(payload)};
    }
    auto msg = decodeWsMsg(payload);
    if (!msg || msg->Type.empty()) return terminalInput{std::move(payload)};
    return actionOf(std::move(*msg));
}

} // namespace brevalo
