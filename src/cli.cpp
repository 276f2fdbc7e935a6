/*
 * Turns command-line arguments into settings, and prints the option descriptions from the same
 * table the parser uses. Parsing fills in the defaults, then classifies each argument, looks its
 * name up in the table and stores the value through that entry's member pointer. Help and errors
 * come back as a result with a message and an exit status, so nothing here prints or exits. Hiding
 * the token walks the arguments again by the same classification.
 */
#include "cli.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

namespace brevalo {

namespace {

struct option {
    optionText text;
    std::string config::*field;
};

// In the order the usage listing shows them.
constexpr std::array<option, 4> options{{
    {{"listen", "listen address", "127.0.0.1:8022", "",
      "Written `host:port`; an empty host (`:8022`) means every local address, IPv4 and IPv6; `[::1]:8022` for IPv6. The port is a decimal number from 0 to 65535 (0: any free port); anything else, a service name too, fails at start"},
     &config::listen},
    {{"root", "default working directory", "", "`$HOME`, else `/`",
      "The shells' working directory"},
     &config::root},
    {{"shell", "shell to run (default: $SHELL or sh)", "", "`$SHELL`, else `sh`",
      "One program, found through `PATH`, started with no arguments"},
     &config::shell},
    {{"token", "access token (random if empty)", "", "random",
      "A random token is 16 bytes from the kernel as 32 hex digits"},
     &config::token},
}};

// A copy of the texts alone, built at compile time, because a span needs them contiguous and the
// table interleaves them with member pointers. It has static storage, so spans of it stay valid.
constexpr auto texts = [] {
    std::array<optionText, options.size()> out;
    for (std::size_t i = 0; i < options.size(); ++i) out[i] = options[i].text;
    return out;
}();

const option* findOption(std::string_view name) {
    auto it = std::find_if(options.begin(), options.end(),
                           [&](const option& o) { return o.text.name == name; });
    return it == options.end() ? nullptr : &*it;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// An argument that starts an option: its name and, when written with "=", its value.
struct optionWord {
    // Both views point into the classified argument, which must outlive them.
    std::string_view name;
    std::optional<std::string_view> value;
};

enum class wordKind { notAnOption, endOfOptions, option, malformed };

// Fills `word` only for an option, and leaves its value unset when there is no "=", so callers
// pass a fresh one each time. A lone "-" is not an option; "---x" and "-=x" are malformed.
wordKind classify(std::string_view arg, optionWord& word) {
    if (arg.size() < 2 || arg[0] != '-') return wordKind::notAnOption;
    std::string_view rest = arg.substr(1);
    if (rest[0] == '-') {
        rest.remove_prefix(1);
        if (rest.empty()) return wordKind::endOfOptions;
    }
    if (rest[0] == '-' || rest[0] == '=') return wordKind::malformed;
    // Only the first "=" splits: "-token=a=b" gives the value "a=b", and "-root=" gives an empty
    // value rather than none.
    auto eq = rest.find('=');
    word.name = rest.substr(0, eq);
    if (eq != std::string_view::npos) word.value = rest.substr(eq + 1);
    return wordKind::option;
}

cliResult failure(const std::string& program, const std::string& line) {
    return {{}, true, 2, line + "\n" + usage(program)};
}

} // namespace

std::span<const optionText> optionTexts() {
    return texts;
}

std::string helpLine(const optionText& o) {
    std::string out(o.help);
    if (!o.defaultValue.empty()) out += " (default " + quoted(o.defaultValue) + ")";
    return out;
}

std::string usage(const std::string& program) {
    std::string out = "Usage of " + program + ":\n";
    for (const auto& o : texts) out += "  -" + std::string(o.name) + " string\n    \t" + helpLine(o) + "\n";
    return out;
}

cliResult parseOptions(const std::vector<std::string>& args) {
    const std::string program = args.empty() ? "brevalo" : args[0];
    cliResult result;
    // Defaults go in first, so that stopping early still returns complete settings.
    for (const auto& o : options) result.settings.*o.field = o.text.defaultValue;

    for (std::size_t i = 1; i < args.size(); ++i) {
        optionWord word;
        switch (classify(args[i], word)) {
        case wordKind::notAnOption:
        case wordKind::endOfOptions:
            return result;
        case wordKind::malformed:
            return failure(program, "bad flag syntax: " + args[i]);
        case wordKind::option:
            break;
        }
        if (word.name == "h" || word.name == "help") return {{}, true, 0, usage(program)};
        const option* o = findOption(word.name);
        if (o == nullptr)
            return failure(program, "flag provided but not defined: -" + std::string(word.name));
        if (!word.value) {
            if (i + 1 == args.size())
                return failure(program, "flag needs an argument: -" + std::string(word.name));
            // The next argument is taken whatever it looks like: "-root -shell" sets root to
            // "-shell". When an option is repeated, the last one wins.
            word.value = args[++i];
        }
        // An option given with an empty value counts as not given.
        result.settings.*o->field = std::string(word.value->empty() ? o->text.defaultValue : *word.value);
    }
    return result;
}

void hideToken(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        optionWord word;
        std::string_view arg = argv[i];
        auto kind = classify(arg, word);
        // Parsing ends at such an argument too, so what follows was never read as an option.
        if (kind != wordKind::option) return;
        if (word.name != "token") {
            // Skip the value of an option written as two arguments.
            if (!word.value && findOption(word.name) != nullptr) ++i;
            continue;
        }
        if (word.value) {
            // The view's length gives the offset: "-token=abc" has 10 characters and its value 3,
            // so writing starts at argv[i] + 7. The terminating null stays in place.
            char* value = argv[i] + (arg.size() - word.value->size());
            std::memset(value, ' ', word.value->size());
        } else if (i + 1 < argc) {
            ++i;
            std::memset(argv[i], ' ', std::strlen(argv[i]));
        }
    }
}

} // namespace brevalo
