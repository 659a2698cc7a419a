#pragma once
// The command line: --help and --version answer and end the program before
// anything starts; --block-ms N picks the low-delay mode; an optional
// HOST[:PORT] is called once the window is up.
#include <optional>
#include <string>

class TMainform;

struct TCommandLine {
    // Set when the program ends at once, with this exit status: 0 after
    // --help or --version, 2 after a command line it cannot use.
    std::optional<int> ExitCode;
    // The host to call, and the port when one was given ("" keeps the
    // window's own Port field).
    std::optional<std::string> CallHost;
    std::string CallPort;
    // Milliseconds of sound recorded and sent at a time; unset keeps the
    // usual whole second.
    std::optional<int> BlockMs;
};

// The range --block-ms takes. Below 20 ms a block is much shorter than one
// 72-ms frame of the stream and only adds wake-ups; above a second it is the
// usual mode or slower.
constexpr int kMinBlockMs = 20;
constexpr int kMaxBlockMs = 1000;

// Reads the value of --block-ms: a whole number of milliseconds from
// kMinBlockMs to kMaxBlockMs. Any such number is used as it stands (at 8000
// samples a second every millisecond is a whole number of samples, and the
// stream carries whatever frames a block completes). Returns what is wrong
// with Text, or "" when Ms holds the value.
std::string ParseBlockMs(const std::string& Text, int& Ms);

// The start cushion of the playback in the low-delay mode, for blocks of
// BlockMs: the frames of a block wait for its end before they are sent, so
// their arrival swings by up to a block (never more than one 72-ms frame
// once a block holds several), and the rest covers scheduling.
int LowDelayCushionMs(int BlockMs);

// Reads the command line; prints the help, the version or what is wrong with
// the command line (on standard error). Needs no display and no application
// object.
TCommandLine ParseCommandLine(int argc, char** argv);

// Splits "HOST", "HOST:PORT", "[ADDRESS]" or "[ADDRESS]:PORT" into Host and
// Port (Port empty when not given). Returns what is wrong with Text, or ""
// when it can be called.
std::string SplitHostPort(const std::string& Text, std::string& Host, std::string& Port);

// Once the window is shown, fills Host (and Port) and places the call as a
// click on Connect would.
void CallWhenShown(TMainform& Form, const TCommandLine& Line);
