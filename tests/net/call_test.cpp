// Calls from the client component: connecting by address and by name, over
// IPv4 and IPv6, the failures a call can meet, and the values locked while a
// call is up. Names come from tests/net/etc/hosts (see test-network).
#include "socket_fixture.h"
#include "net/sockerr.h"

#include <set>

// One way to name the server's host. The name becomes the suffix of the test's name, and host goes
// to SetHost as it stands.
struct CallHost {
    const char* name;
    const char* host;
    const char* peer; // the address each side reads for the other
};

// GoogleTest finds this by argument type and prints the host in a failure instead of the raw bytes
// of the struct.
void PrintTo(const CallHost& h, std::ostream* os) { *os << h.host; }

class CallTest : public SocketTest, public testing::WithParamInterface<CallHost> {};

TEST_P(CallTest, ConnectsWithoutBlockingAndCarriesBytesBothWays)
{
    std::vector<int> countsAtConnect;
    std::string atServer, atClient;
    onServerConnect = [&](TCustomWinSocket* s) {
        countsAtConnect.push_back(server->Socket()->ActiveConnections());
        EXPECT_TRUE(s->Connected());
    };
    // TCP keeps the order of bytes but not the bounds of a send, so both sides append what each
    // read event brings and the test waits for the total length.
    onServerRead = [&](TCustomWinSocket* s) { atServer += ReceiveAll(s); };
    onClientRead = [&](TCustomWinSocket* s) { atClient += ReceiveAll(s); };
    server->SetPort(kPort);
    server->SetActive(true);
    client->SetHost(GetParam().host);
    client->SetPort(kPort);

    client->SetActive(true);
    // No event loop has run since SetActive, so even a numeric address, which needs no lookup,
    // must not have raised its event yet.
    EXPECT_TRUE(events.empty()) << "the outcome comes later, as events";
    EXPECT_FALSE(client->Active());
    ASSERT_TRUE(WaitFor([&] { return seen("client connect") && seen("server connect"); }));
    EXPECT_TRUE(client->Active());
    EXPECT_TRUE(client->Socket()->Connected());
    EXPECT_EQ(countsAtConnect, std::vector<int>{1}) << "the new connection is in the list during its event";
    // One peer value serves both sides because a call to an address of this host also leaves from
    // that address.
    EXPECT_EQ(client->Socket()->RemoteAddress(), GetParam().peer);
    EXPECT_EQ(server->Socket()->Connections(0)->RemoteAddress(), GetParam().peer);

    EXPECT_EQ(client->Socket()->SendBuf("hello", 5), 5);
    ASSERT_TRUE(WaitFor([&] { return atServer.size() == 5; }));
    EXPECT_EQ(atServer, "hello");
    EXPECT_EQ(server->Socket()->Connections(0)->SendBuf("world!", 6), 6);
    ASSERT_TRUE(WaitFor([&] { return atClient.size() == 6; }));
    EXPECT_EQ(atClient, "world!");
    EXPECT_EQ(errors("client").size() + errors("server").size(), 0u);
    EXPECT_TRUE(boxes.texts.empty());
}

// A numeric address connects at once; a name goes through the lookup thread.
// A name with an IPv6 and an IPv4 address is called over IPv6.
INSTANTIATE_TEST_SUITE_P(Hosts, CallTest,
                         testing::Values(CallHost{"IPv4Address", "127.0.0.1", "127.0.0.1"},
                                         CallHost{"IPv6Address", "::1", "::1"},
                                         CallHost{"IPv6AddressInBrackets", "[::1]", "::1"},
                                         CallHost{"Name", "localhost", "::1"},
                                         CallHost{"NameInAnyCase", "LocalHost", "::1"},
                                         CallHost{"NameWithAnAddressOfThisHost", "both.test", "fd00:dead::2"}),
                         [](const auto& info) { return info.param.name; });

// One call that must fail. The kind and the codes are matched against the two halves of the logged
// error; codes is a set because the answer for an unknown name depends on the resolver that gives
// it.
struct FailedCall {
    const char* name;
    const char* host;
    int port;
    const char* kind;
    std::set<int> codes;
    bool disconnect; // the call is closed with the client's disconnect event
};

class FailedCallTest : public SocketTest, public testing::WithParamInterface<FailedCall> {};

TEST_P(FailedCallTest, GivesOneErrorEventAndLeavesTheClientInactive)
{
    const FailedCall& c = GetParam();
    server->SetPort(kPort);
    server->SetActive(true); // listening, but on another port than the call's
    client->SetHost(c.host);
    client->SetPort(c.port);
    client->SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return !errors("client").empty(); }));
    // Time for a second error to turn up before the count of one is checked.
    Pump(100);

    const auto errs = errors("client");
    ASSERT_EQ(errs.size(), 1u);
    // An entry reads like "connect 10061": the part before the blank is the kind, the part after
    // it the number, here 10061 for WSAECONNREFUSED.
    const std::string kind = errs[0].substr(0, errs[0].find(' '));
    const int code = std::stoi(errs[0].substr(errs[0].find(' ') + 1));
    EXPECT_EQ(kind, c.kind);
    EXPECT_TRUE(c.codes.count(code)) << code;
    // A failed lookup closes the call with a disconnect event, while a refused or unroutable
    // connect gives the error alone.
    EXPECT_EQ(count("client disconnect"), c.disconnect ? 1 : 0);
    EXPECT_FALSE(seen("client connect"));
    EXPECT_FALSE(client->Active());
    EXPECT_FALSE(client->Socket()->Calling());
    EXPECT_TRUE(boxes.texts.empty()) << "a cleared code raises nothing";
}

// The server listens on kPort, so calls to kPort + 1 reach this host and are refused. The calls to
// kPort fail before the port matters: for want of a route, a host or an address.
INSTANTIATE_TEST_SUITE_P(
    Calls, FailedCallTest,
    testing::Values(FailedCall{"RefusedByAddress", "127.0.0.1", kPort + 1, "connect", {WSAECONNREFUSED}, false},
                    FailedCall{"RefusedByName", "localhost", kPort + 1, "connect", {WSAECONNREFUSED}, false},
                    FailedCall{"RefusedByIPv6Address", "[::1]", kPort + 1, "connect", {WSAECONNREFUSED}, false},
                    FailedCall{"NoRouteToIPv6Address", "fd00:beef::1", kPort, "connect", {WSAEHOSTUNREACH}, false},
                    // Only the last of the name's failures is reported: no route, then refused.
                    FailedCall{"EveryAddressOfANameFails", "unreachable-first.test", kPort + 1, "connect",
                               {WSAECONNREFUSED}, false},
                    FailedCall{"EmptyHost", "", kPort, "lookup", {SOCKET_NO_HOST}, true},
                    FailedCall{"UnknownHost", "nonexistent.invalid", kPort, "lookup",
                               {WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA}, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(SocketTest, ARefusedCallCanBeStartedAgain)
{
    // The server is not active yet, so the first call finds no listener and is refused.
    client->SetHost("127.0.0.1");
    client->SetPort(kPort);
    client->SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return !errors("client").empty(); }));
    server->SetPort(kPort);
    server->SetActive(true);
    client->SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return seen("client connect"); }));
    // The log is not cleared between the calls, so this one entry is the first call's and the
    // second added none.
    EXPECT_EQ(errors("client"), std::vector<std::string>{"connect 10061"});
}

TEST_F(SocketTest, AnUnclearedCodeGoesToTheErrorReport)
{
    // This handler leaves the code as it came. A code that is not zero after the event goes on to
    // the error report, which shows it in a box.
    onError = [](TCustomWinSocket*, TErrorEvent, int&) {};
    client->SetHost("127.0.0.1");
    client->SetPort(kPort);
    client->SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return !boxes.texts.empty(); }));
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"Asynchronous socket error 10061"});
}

TEST_F(SocketTest, HostAndPortAreLockedWhileConnectedOnly)
{
    client->SetHost("localhost");
    client->SetHost("LOCALHOST"); // equal without regard to case: no change
    EXPECT_EQ(client->Host(), "localhost");
    client->SetHost("127.0.0.1");
    client->SetPort(kPort);
    server->SetPort(kPort);
    server->SetActive(true);
    client->SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return seen("client connect"); }));

    // Runs a change and returns the text of its ESocketError. A change that goes through returns
    // "no exception", so a missing lock shows up as a plain mismatch of strings.
    const auto locked = [](const std::function<void()>& change) {
        try {
            change();
        } catch (const ESocketError& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    const std::string message = "Can't change value while socket is active";
    EXPECT_EQ(locked([&] { client->SetHost("127.0.0.2"); }), message);
    EXPECT_EQ(locked([&] { client->SetPort(kPort + 1); }), message);
    // The server's port is locked by its listening, whether or not a caller is connected.
    EXPECT_EQ(locked([&] { server->SetPort(kPort + 1); }), message);
    client->SetPort(kPort); // equal: no change, no error
    EXPECT_EQ(client->Host(), "127.0.0.1");
    EXPECT_EQ(client->Port(), kPort);

    // A hang-up from the far side must lift the lock too, without a SetActive(false) on the
    // client.
    server->Socket()->Connections(0)->Close();
    ASSERT_TRUE(WaitFor([&] { return seen("client disconnect"); }));
    client->SetHost("127.0.0.2");
    EXPECT_EQ(client->Host(), "127.0.0.2");
}

TEST_F(SocketTest, StartingAgainDuringACallClosesItAndDiscardsItsLookup)
{
    server->SetPort(kPort);
    server->SetActive(true);
    client->SetHost("localhost");
    client->SetPort(kPort);
    client->SetActive(true); // the lookup is under way
    // A call under way counts as Calling, not as Active; the lock on host and port goes by the
    // connection, so the next line may change the host.
    EXPECT_TRUE(client->Socket()->Calling());
    client->SetHost("127.0.0.1"); // not locked while only calling
    client->SetActive(true);
    // The loop has not run since the first SetActive, so this event was raised inside the second
    // one, before the new call could finish.
    EXPECT_EQ(events, std::vector<std::string>{"client disconnect"}) << "the first call is closed";
    ASSERT_TRUE(WaitFor([&] { return seen("client connect"); }));
    // An answer taken by mistake would open a second connection, and the counts below would be 2
    // instead of 1.
    Pump(100); // the first call's answer arrives and is dropped
    EXPECT_EQ(count("client connect"), 1);
    EXPECT_EQ(count("server connect"), 1);
    EXPECT_EQ(server->Socket()->ActiveConnections(), 1);
    EXPECT_TRUE(errors("client").empty());
}
