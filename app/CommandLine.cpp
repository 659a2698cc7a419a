/*
 * Turns the program's arguments into a TCommandLine and later places the call that it names.
 * ParseCommandLine looks at parse errors, help, version, block length and host in that order, and
 * returns with ExitCode set at the first one that ends the program. The two text checkers hand
 * back an error message, empty on success, which usageError prints and turns into the exit status.
 * CallWhenShown uses the same result once the form exists, working through the form's own fields
 * and button.
 */
#include "CommandLine.h"

#include "Unit1.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <netdb.h>
#include <sys/socket.h>

#ifndef VOCORA_VERSION
#error "VOCORA_VERSION must name the program's version"
#endif

namespace {

// Encodes the text for the user's locale and flushes, so it is out before the caller goes on to
// end the program.
void print(FILE* to, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), to);
    std::fflush(to);
}

// Returns the exit status, so a caller can report and set ExitCode in one statement.
int usageError(const QString& what)
{
    print(stderr, QStringLiteral("vocora: %1\nTry 'vocora --help' for more information.\n").arg(what));
    return 2;
}

// Whether Text is an IPv6 address (with an optional scope, "fe80::1%eth0");
// numeric only, no name server is asked.
bool isIPv6Address(const std::string& Text)
{
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    const bool numeric = getaddrinfo(Text.c_str(), nullptr, &hints, &list) == 0;
    // The list starts as null, so a lookup that hands out nothing frees nothing.
    if (list)
        freeaddrinfo(list);
    return numeric;
}

} // namespace

// The first character and then the number of colons decide how Text is read. "box:2000" has one
// colon and gives Host "box" and Port "2000"; "[::1]:2000" gives Host "::1" and the same port;
// "::1" is all host. After an error Host and Port may hold part of the text, so use them only when
// the result is empty.
std::string SplitHostPort(const std::string& Text, std::string& Host, std::string& Port)
{
    Host.clear();
    Port.clear();
    std::string rest;
    if (!Text.empty() && Text.front() == '[') {
        const auto close = Text.find(']');
        if (close == std::string::npos)
            return "'" + Text + "' has no closing ']'";
        Host = Text.substr(1, close - 1);
        rest = Text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return "'" + Text + "' has text after ']' that is no ':PORT'";
        // Empty brackets skip this check and get the "names no host" message below.
        if (!Host.empty() && !isIPv6Address(Host))
            return "'" + Host + "' in brackets is not an IPv6 address";
    } else if (Text.find(':') != Text.rfind(':')) {
        // Colons of its own: an IPv6 address without a port, never HOST:PORT.
        if (!isIPv6Address(Text))
            return "'" + Text + "' is not an IPv6 address, and a port follows only one ':' "
                   "(write [ADDRESS]:PORT for an IPv6 address with a port)";
        Host = Text;
    } else {
        const auto colon = Text.find(':');
        // Without a colon the position is npos, and substr then takes the whole text.
        Host = Text.substr(0, colon);
        if (colon != std::string::npos)
            rest = Text.substr(colon);
    }
    // Catches an empty text, "[]" and ":2000" alike.
    if (Host.empty())
        return "'" + Text + "' names no host";
    // When not empty, rest starts with its ':'. So "box:" arrives here with an empty port and is
    // refused, while "box" skips the block and leaves Port empty.
    if (!rest.empty()) {
        Port = rest.substr(1);
        // Five digits make at most 99999, so the stoi calls below cannot overflow. They run only
        // when digits holds, so they never meet text they would throw on.
        bool digits = !Port.empty() && Port.size() <= 5;
        for (char c : Port)
            digits = digits && c >= '0' && c <= '9';
        if (!digits || std::stoi(Port) < 1 || std::stoi(Port) > 65535)
            return "'" + Port + "' is not a valid port number (1 to 65535)";
    }
    return {};
}

std::string ParseBlockMs(const std::string& Text, int& Ms)
{
    const std::string range = std::to_string(kMinBlockMs) + " to " + std::to_string(kMaxBlockMs);
    // Nine digits fit an int; a longer number would make stoi throw instead of giving the usual
    // message. Leading zeros are accepted, so "0020" is 20.
    bool digits = !Text.empty() && Text.size() <= 9;
    for (char c : Text)
        digits = digits && c >= '0' && c <= '9';
    const int value = digits ? std::stoi(Text) : 0;
    if (!digits || value < kMinBlockMs || value > kMaxBlockMs)
        return "'" + Text + "' is not a valid block length for --block-ms (" + range + " milliseconds)";
    // Ms is written only here, so after an error it keeps the caller's value.
    Ms = value;
    return {};
}

// Blocks of 20 ms give 20 + 10 = 30 ms. From 72 ms upwards the frame is the limit, so blocks of
// 200 ms give 72 + 10 = 82 ms.
int LowDelayCushionMs(int BlockMs)
{
    constexpr int kFrameMs = 72;      // one frame of the stream: 576 samples at 8000 Hz
    constexpr int kSchedulingMs = 10; // the wake-ups of both sides; more only added delay in calls measured
    return std::min(BlockMs, kFrameMs) + kSchedulingMs;
}

TCommandLine ParseCommandLine(int argc, char** argv)
{
    // These setters are static and work before any application object exists.
    QCoreApplication::setApplicationName(QStringLiteral("vocora"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VOCORA_VERSION));
    // The program's own name stays in as the first entry, because parse skips that entry.
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Voice calls between two computers over one TCP connection.\n"
        "Listens for a caller on TCP port 2000 from the moment it starts. Given HOST,\n"
        "it calls HOST on PORT (default 2000) once its window is up."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays help on the command line and exits."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Displays the version and exits."));
    const QCommandLineOption blockMs(
        QStringLiteral("block-ms"),
        QStringLiteral("Low-delay mode: records and sends N milliseconds of sound at a time (%1 to %2) "
                       "instead of a whole second, and plays with a shorter cushion. The peer may use "
                       "either mode.")
            .arg(kMinBlockMs)
            .arg(kMaxBlockMs),
        QStringLiteral("N"));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(blockMs);
    parser.addPositionalArgument(QStringLiteral("HOST[:PORT]"),
                                 QStringLiteral("The computer to call, by name, IPv4 address or IPv6 address, and its "
                                                "port; an IPv6 address with a port as [ADDRESS]:PORT."),
                                 QStringLiteral("[HOST[:PORT]]"));

    TCommandLine line;
    // Unlike process, parse does not exit by itself on an error, so the status goes back to main.
    // An unknown option is refused here even when --help is also given.
    if (!parser.parse(args)) {
        line.ExitCode = usageError(parser.errorText());
        return line;
    }
    // Tested before the values are checked, so "--help --block-ms 5" still prints the help and
    // ends with 0.
    if (parser.isSet(help)) {
        // The usage line names the program as it was started; the parser
        // takes that from an application object, which needs no display.
        QCoreApplication name(argc, argv);
        print(stdout, parser.helpText());
        line.ExitCode = 0;
        return line;
    }
    if (parser.isSet(version)) {
        print(stdout, QStringLiteral("vocora %1\n").arg(QStringLiteral(VOCORA_VERSION)));
        line.ExitCode = 0;
        return line;
    }
    if (parser.isSet(blockMs)) {
        int ms = 0;
        // If the option is repeated, value gives the last one.
        const std::string wrong = ParseBlockMs(parser.value(blockMs).toStdString(), ms);
        if (!wrong.empty()) {
            line.ExitCode = usageError(QString::fromStdString(wrong));
            return line;
        }
        // Being set is what switches main to the low-delay settings, so "--block-ms 1000" differs
        // from leaving the option out although the block length is the same.
        line.BlockMs = ms;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1) {
        line.ExitCode = usageError(QStringLiteral("one HOST[:PORT] at most, not %1").arg(positional.size()));
        return line;
    }
    if (positional.size() == 1) {
        std::string host, port;
        const std::string wrong = SplitHostPort(positional[0].toStdString(), host, port);
        if (!wrong.empty()) {
            line.ExitCode = usageError(QString::fromStdString(wrong));
            return line;
        }
        // Set only for a host that passed the checks; CallWhenShown takes its presence as the
        // request to call.
        line.CallHost = host;
        line.CallPort = port;
    }
    return line;
}

// Returns before the call is placed. Form is captured by reference and must still exist when the
// timer fires; tying the timer to the form's widget makes Qt drop it if the widget goes first.
void CallWhenShown(TMainform& Form, const TCommandLine& Line)
{
    if (!Line.CallHost)
        return;
    // Copied into the lambda, which runs after this function has returned.
    const std::string host = *Line.CallHost, port = Line.CallPort;
    // A zero timer runs once the message loop has started, after the window is shown.
    QTimer::singleShot(0, Form.Widget(), [&Form, host, port] {
        Form.Host->SetText(host);
        if (!port.empty())
            Form.Port->SetText(port);
        // A caller who got in first has disabled the button. That call keeps the line, and the
        // fields are merely filled in.
        if (Form.Connect->Enabled())
            Form.Connect->Click();
    });
}
