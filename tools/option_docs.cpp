// The manual page and the README's option table, made from the texts the usage listing prints.
//   option_docs man FILE       writes the manual page brevalo.1 to FILE
//   option_docs check README   fails, showing the table it should hold, when README's differs
#include "cli.hpp"
#include "config.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using namespace brevalo;

namespace {

// The texts mark literal words with backquotes, as Markdown does, so the README takes them as
// they are. In troff a backslash starts an escape, "\-" is the minus that copies and pastes as a dash,
// and a line that begins with a dot or a quote would be a request: "\&" keeps it text.
std::string roff(std::string_view text) {
    std::string out = "\\&";
    // True between an opening and a closing backquote. Backquotes must come in pairs, or the bold
    // type would run on into the text that follows.
    bool literal = false;
    for (char c : text) {
        if (c == '`') {
            out += literal ? "\\fR" : "\\fB";
            literal = !literal;
        } else if (c == '\\') {
            out += "\\e";
        } else if (c == '-' && literal) {
            // Only dashes in literal words become "\-", since those are what a reader copies; a
            // hyphen in prose stays a hyphen. "use `-root`" comes out as "\&use \fB\-root\fR".
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

// Appended piece by piece: g++ 12 at -O3 takes "`" + std::string(...) for a copy that may
// overlap itself (-Wrestrict), which it cannot.
std::string defaultColumn(const optionText& o) {
    if (o.defaultValue.empty()) return std::string(o.fallback);
    std::string column = "`";
    column += o.defaultValue;
    column += '`';
    return column;
}

// The header, the separator and then one row per option, in the order of optionTexts(). The lines
// carry no newline, so checkReadme() can compare them directly with what getline() returns.
std::vector<std::string> readmeTable() {
    std::vector<std::string> lines = {"| option | default | help | details |", "|---|---|---|---|"};
    for (const auto& o : optionTexts())
        lines.push_back("| `-" + std::string(o.name) + "` | " + defaultColumn(o) + " | " +
                        std::string(o.help) + " | " + std::string(o.details) + " |");
    return lines;
}

// The option entries come from optionTexts(), while the other sections are fixed troff that does
// not go through roff() and so writes its own escapes. Each piece needs its "\n", because troff
// recognises a request such as .TP only at the start of a line.
std::string manualPage() {
    std::ostringstream page;
    // The empty second pair of quotes is the date field of the title line, so the page does not
    // change from one day to the next.
    page << ".TH BREVALO 1 \"\" \"brevalo " << version << "\" \"User Commands\"\n"
         << ".SH NAME\n"
            "brevalo \\- a small web terminal server\n"
            ".SH SYNOPSIS\n"
            ".B brevalo\n";
    // Each option is a line of its own in the source, but troff fills them into one running
    // synopsis.
    for (const auto& o : optionTexts()) page << "[\\fB\\-" << o.name << "\\fR \\fIstring\\fR]\n";

    page << ".SH DESCRIPTION\n"
            ".B brevalo\n"
            "serves, over plain HTTP, one page on which a browser shows a terminal.\n"
            "With the access token from the start-up banner, the page opens a WebSocket to\n"
            ".BR /ws ,\n"
            "and brevalo starts a shell of its own for that connection on a new pseudo-terminal\n"
            "and relays between the two: output to the browser, keystrokes and window sizes to the shell.\n"
            "The shell is killed when the connection ends.\n"
            ".PP\n"
            "At start-up brevalo prints a six-line banner on standard output:\n"
            "its version, the listen address, the token, the working directory, the shell and a hint.\n"
            "Nothing else goes to standard output; there is no request log.\n"
            ".B /health\n"
            "answers 200 \"ok\" for monitoring.\n"
            ".SH OPTIONS\n"
            "An option is written with one or two dashes, its value as the next argument or after\n"
            ".BR = ;\n"
            "an empty value counts as not given.\n"
            "Parsing stops at the first argument that is not an option, or after\n"
            ".BR \\-\\- ;\n"
            "the arguments that remain are ignored.\n"
            ".TP\n"
            "\\fB\\-h\\fR, \\fB\\-help\\fR\n"
            "print the usage listing on standard error and exit.\n";
    // .TP takes the next line as the tag and indents what follows. The .br keeps the help line and
    // the details from being run together into one paragraph line.
    for (const auto& o : optionTexts()) {
        page << ".TP\n"
             << "\\fB\\-" << o.name << "\\fR \\fIstring\\fR\n"
             << roff(helpLine(o)) << "\n"
             << ".br\n"
             << roff(o.details) << ".\n"
             << roff("When empty or not given: " + defaultColumn(o) + ".") << "\n";
    }

    // From here on the text is written by hand and nothing compares it with the program. A change
    // to the environment variables, the exit statuses or the token handling has to be carried over
    // here as well.
    page << ".SH ENVIRONMENT\n"
            ".TP\n"
            ".B SHELL\n"
            "the shell when \\fB\\-shell\\fR is not given; \\fBsh\\fR when unset or empty.\n"
            ".TP\n"
            ".B HOME\n"
            "the working directory when \\fB\\-root\\fR is not given; \\fB/\\fR when unset.\n"
            ".TP\n"
            ".B PATH\n"
            "finds a shell named without a slash.\n"
            ".TP\n"
            ".B TERM\n"
            "set to \\fBxterm\\-256color\\fR for every shell.\n"
            "The rest of brevalo's environment goes to the shells as it is.\n"
            ".SH EXIT STATUS\n"
            ".TP\n"
            ".B 0\n"
            "after \\fB\\-h\\fR or \\fB\\-help\\fR.\n"
            ".TP\n"
            ".B 1\n"
            "the access token could not be made, or the listener could not be opened or failed\n"
            "(\"server error: ...\" on standard error).\n"
            "Otherwise brevalo serves until it is killed.\n"
            ".TP\n"
            ".B 2\n"
            "an undefined option or an option without its value;\n"
            "the error and the usage listing go to standard error.\n"
            ".SH SECURITY\n"
            "The token is the only thing between the network and a shell.\n"
            "brevalo speaks plain HTTP and the page sends the token in the WebSocket's URL,\n"
            "so anyone who can watch the traffic can take it.\n"
            "Beyond loopback, put brevalo behind a TLS proxy such as nginx\n"
            "(an example, \\fI\\%nginx\\-brevalo.conf\\fR, comes with brevalo's documentation)\n"
            "and keep the URL's query out of the proxy's logs.\n"
            "The proxy must pass the Host header through unchanged:\n"
            "the WebSocket upgrade is refused for a page whose origin is not that host.\n"
            ".PP\n"
            "A token given with \\fB\\-token\\fR is blanked from the process's command line once read,\n"
            "but the banner shows it: whoever can read brevalo's standard output\n"
            "(under systemd, the journal) can read the token.\n"
            "Every shell runs as brevalo's user, with brevalo's environment.\n"
            ".SH FILES\n"
            ".TP\n"
            ".I /etc/brevalo/brevalo.env\n"
            "the token as \\fBBREVALO_TOKEN=\\fR\\fIvalue\\fR, for the systemd unit brevalo.service;\n"
            "readable by root only.\n"
            ".SH EXAMPLES\n"
            "The current user's shell on loopback, in /srv, with a random token from the banner:\n"
            ".PP\n"
            ".RS\n"
            ".nf\n"
            "brevalo \\-root /srv\n"
            ".fi\n"
            ".RE\n"
            ".PP\n"
            "On loopback behind nginx with TLS on the same machine, with a token kept in a file:\n"
            ".PP\n"
            ".RS\n"
            ".nf\n"
            "brevalo \\-token \"$(cat ~/.brevalo\\-token)\" \\-shell /bin/bash\n"
            ".fi\n"
            ".RE\n"
            ".SH SEE ALSO\n"
            ".BR nginx (8),\n"
            ".BR systemd.exec (5),\n"
            ".BR journalctl (1)\n";
    return page.str();
}

int writeManual(const std::string& file) {
    // Binary mode keeps "\n" as a single byte on any platform. An existing file is emptied when it
    // is opened.
    std::ofstream out(file, std::ios::binary);
    out << manualPage();
    // Closing before the test flushes the buffer, so a full disk is noticed as well as a file that
    // could not be opened; both leave the stream in a failed state.
    out.close();
    if (!out) {
        std::cerr << "option_docs: cannot write " << file << "\n";
        return 1;
    }
    return 0;
}

// The table is the run of lines starting with "|" that begins at its header line.
int checkReadme(const std::string& file) {
    std::ifstream in(file);
    if (!in) {
        std::cerr << "option_docs: cannot read " << file << "\n";
        return 1;
    }
    const auto want = readmeTable();
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);) {
        // Lines are skipped until one equals the expected header exactly. If the header itself was
        // changed, found stays empty and the comparison below fails, just as it does for a missing
        // table.
        if (found.empty() && line != want.front()) continue;
        // The first line without a leading "|" ends the table, so later tables in the README are
        // left alone. A surplus row directly under the expected ones is still collected and makes
        // the check fail.
        if (!line.starts_with("|")) break;
        found.push_back(line);
    }
    if (found == want) return 0;
    std::cerr << file << ": the option table does not match the options of the usage listing "
              << "(src/cli.cpp). It should read:\n\n";
    // The complete table goes to standard error, ready to be pasted over the old one.
    for (const auto& line : want) std::cerr << line << "\n";
    return 1;
}

} // namespace

// The exit status tells the cases apart: 0 when the work is done or the table matches, 1 when a
// file cannot be used or the table differs, and 2 for a wrong command line. The size of 3 includes
// the program's own name.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 3 && args[1] == "man") return writeManual(args[2]);
    if (args.size() == 3 && args[1] == "check") return checkReadme(args[2]);
    std::cerr << "usage: option_docs man FILE | option_docs check README.md\n";
    return 2;
}
