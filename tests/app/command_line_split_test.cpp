// HOST[:PORT] from the command line, split into the window's two fields.
#include "CommandLine.h"

#include <gtest/gtest.h>

TEST(CommandLine, SplitsHostAndPortOrSaysWhatIsWrong)
{
    struct Case {
        const char* text;
        const char* host;
        const char* port;
        const char* wrong; // "" when the text can be called
    };
    const Case cases[] = {
        {"peer.example", "peer.example", "", ""},
        {"192.0.2.7:2001", "192.0.2.7", "2001", ""},
        {"192.0.2.7:65535", "192.0.2.7", "65535", ""},
        {"[2001:db8::7]:2001", "2001:db8::7", "2001", ""},
        {"[2001:db8::7]", "2001:db8::7", "", ""},
        {"2001:db8::7", "2001:db8::7", "", ""}, // colons of its own: all host
        {"[::1]", "::1", "", ""},
        {"[::1]:2001", "::1", "2001", ""},
        {"fd00::2", "fd00::2", "", ""},
        {"fd00::2:2001", "fd00::2:2001", "", ""}, // an address of eight groups, not a port
        {"[fe80::1%lo]:2001", "fe80::1%lo", "2001", ""},
        {"host:2001", "host", "2001", ""},
        {":2000", "", "", "':2000' names no host"},
        {"", "", "", "'' names no host"},
        {"[]:2000", "", "", "'[]:2000' names no host"},
        {"peer:", "peer", "", "'' is not a valid port number (1 to 65535)"},
        {"peer:0", "peer", "0", "'0' is not a valid port number (1 to 65535)"},
        {"peer:65536", "peer", "65536", "'65536' is not a valid port number (1 to 65535)"},
        {"peer:99999999999", "peer", "99999999999", "'99999999999' is not a valid port number (1 to 65535)"},
        {"peer:+20", "peer", "+20", "'+20' is not a valid port number (1 to 65535)"},
        {"peer:20x", "peer", "20x", "'20x' is not a valid port number (1 to 65535)"},
        {"[2001:db8::7", "", "", "'[2001:db8::7' has no closing ']'"},
        {"[::1", "", "", "'[::1' has no closing ']'"},
        {"[::1]:x", "::1", "x", "'x' is not a valid port number (1 to 65535)"},
        {"[::1]:70000", "::1", "70000", "'70000' is not a valid port number (1 to 65535)"},
        {"[peer]:2001", "peer", "", "'peer' in brackets is not an IPv6 address"},
        {"[192.0.2.7]", "192.0.2.7", "", "'192.0.2.7' in brackets is not an IPv6 address"},
        {"peer:20:30", "", "", "'peer:20:30' is not an IPv6 address, and a port follows only one ':' "
                               "(write [ADDRESS]:PORT for an IPv6 address with a port)"},
        {"[2001:db8::7]x", "2001:db8::7", "", "'[2001:db8::7]x' has text after ']' that is no ':PORT'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from "stale" proves that an accepted text sets both outputs: "peer.example"
        // must clear port to "", not leave it alone.
        std::string host = "stale", port = "stale";
        const std::string wrong = SplitHostPort(c.text, host, port);
        EXPECT_EQ(wrong, c.wrong);
        // After a refusal the outputs are not compared, so the host and port columns of rows such
        // as "peer:0" are not checked.
        if (wrong.empty()) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST(CommandLine, BlockLengthIsAWholeNumberOfMillisecondsInRange)
{
    struct Case {
        const char* text;
        // 0 can mark a refusal because the smallest accepted length is 20.
        int ms; // 0 when refused
    };
    // 20 and 1000 are accepted, 19 and 1001 refused, so both limits are inclusive. "0100" must
    // give 100, as octal reading would give 64. Signs, spaces, units and exponents are refused,
    // and the long row of nines must be refused rather than wrap into range.
    const Case cases[] = {
        {"20", 20}, {"1000", 1000}, {"100", 100}, {"73", 73}, {"0100", 100},
        {"19", 0},  {"1001", 0},    {"0", 0},     {"", 0},    {"-100", 0},
        {"+100", 0}, {"100ms", 0},  {" 100", 0},  {"1e2", 0}, {"99999999999999999999", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // -1 is never a valid result, so finding it again after a refusal shows that ms was not
        // written.
        int ms = -1;
        const std::string wrong = ParseBlockMs(c.text, ms);
        if (c.ms) {
            EXPECT_EQ(wrong, "");
            EXPECT_EQ(ms, c.ms);
        } else {
            const std::string expected = std::string("'").append(c.text).append(
                "' is not a valid block length for --block-ms (20 to 1000 milliseconds)");
            EXPECT_EQ(wrong, expected);
            EXPECT_EQ(ms, -1);
        }
    }
}
