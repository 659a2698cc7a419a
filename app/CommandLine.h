#pragma once
// The command line: --help and --version answer and end the program before
// anything starts; an optional HOST[:PORT] is called once the window is up.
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
};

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
