// One listener for IPv6 and IPv4 callers, and what it falls back to where the
// system refuses IPv6 sockets or dual-stack ones (through the socket seam);
// a name whose first address swallows packets connects through the next.
#include "socket_fixture.h"
#include "fault/netseam.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <netdb.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Refuses one call of the seam with an errno, while armed.
class RefusingSeam final : public netseam::Seam {
public:
    int Enter(const char* Call, int Family) override
    {
        return call_ == Call && family_ == Family ? err_ : 0;
    }
    void Arm(std::string call, int family, int err)
    {
        call_ = std::move(call);
        family_ = family;
        err_ = err;
    }

private:
    // The seam is asked on the GUI thread only, as the tests arm it.
    std::string call_;
    int family_ = 0;
    int err_ = 0;
};

// Registered at first use; it stays for the rest of the process.
RefusingSeam& Seam()
{
    static RefusingSeam* const seam = [] {
        auto* s = new RefusingSeam;
        netseam::Register(*s);
        return s;
    }();
    return *seam;
}

// A blocking connect to Address (numeric, either family) on port; -1 if refused.
int RawConnectTo(const std::string& Address, int port)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* a = nullptr;
    if (getaddrinfo(Address.c_str(), std::to_string(port).c_str(), &hints, &a) != 0)
        return -1;
    int fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(a);
    return fd;
}

// Sockets of this namespace on port in state (hex, as the kernel lists them:
// "0A" listening, "02" sending its first SYN), in /proc/net/tcp or tcp6.
int SocketsOnPort(const char* table, int port, const char* state, bool remote = false)
{
    char hexPort[8];
    std::snprintf(hexPort, sizeof hexPort, ":%04X", unsigned(port));
    std::ifstream f(std::string("/proc/self/net/") + table);
    std::string line;
    std::getline(f, line);
    int n = 0;
    while (std::getline(f, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, st;
        fields >> slot >> local >> peer >> st;
        const std::string& address = remote ? peer : local;
        if (address.size() > 5 && address.compare(address.size() - 5, 5, hexPort) == 0 && st == state)
            ++n;
    }
    return n;
}

struct ListenerCase {
    const char* name;
    const char* refusedCall; // what the seam refuses, "" for nothing
    int refusedFamily, err;
    std::vector<std::pair<const char*, const char*>> answered; // caller's address, as the server reads it
    std::vector<const char*> unanswered;
    int ipv6Listeners, ipv4Listeners;
};

void PrintTo(const ListenerCase& c, std::ostream* os) { *os << c.name; }

class ListenerTest : public SocketTest, public testing::WithParamInterface<ListenerCase> {
protected:
    void TearDown() override { Seam().Arm("", 0, 0); }
};

} // namespace

TEST_P(ListenerTest, AnswersTheCallersOfEveryFamilyItCanListenTo)
{
    const ListenerCase& c = GetParam();
    Seam().Arm(c.refusedCall, c.refusedFamily, c.err);
    server->SetPort(kPort);
    server->SetActive(true);
    ASSERT_TRUE(server->Active());
    EXPECT_EQ(SocketsOnPort("tcp6", kPort, "0A"), c.ipv6Listeners);
    EXPECT_EQ(SocketsOnPort("tcp", kPort, "0A"), c.ipv4Listeners);

    std::vector<int> callers;
    for (const auto& [address, seenAs] : c.answered) {
        SCOPED_TRACE(address);
        const int fd = RawConnectTo(address, kPort);
        EXPECT_GE(fd, 0) << "refused";
        callers.push_back(fd);
        ASSERT_TRUE(WaitFor([&] { return server->Socket()->ActiveConnections() == int(callers.size()); }));
        EXPECT_EQ(server->Socket()->Connections(int(callers.size()) - 1)->RemoteAddress(), seenAs);
    }
    for (const char* address : c.unanswered)
        EXPECT_EQ(RawConnectTo(address, kPort), -1) << address;
    for (const int fd : callers)
        close(fd);
    server->SetActive(false);
    EXPECT_EQ(SocketsOnPort("tcp6", kPort, "0A") + SocketsOnPort("tcp", kPort, "0A"), 0) << "every listener closed";
}

INSTANTIATE_TEST_SUITE_P(
    Systems, ListenerTest,
    testing::Values(
        // One dual-stack socket; an IPv4 caller reads as plain IPv4, not ::ffff:127.0.0.1.
        ListenerCase{"DualStack", "", 0, 0, {{"::1", "::1"}, {"127.0.0.1", "127.0.0.1"}}, {}, 1, 0},
        // IPv6 switched off in the kernel: IPv4 alone, still answering.
        ListenerCase{"IPv6SwitchedOff", "socket", AF_INET6, EAFNOSUPPORT, {{"127.0.0.1", "127.0.0.1"}}, {"::1"}, 0, 1},
        // No dual-stack sockets: one socket per family on the same port.
        ListenerCase{"NoDualStack", "IPV6_V6ONLY", AF_INET6, ENOPROTOOPT,
                     {{"::1", "::1"}, {"127.0.0.1", "127.0.0.1"}}, {}, 1, 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(SocketTest, ANameWhoseFirstAddressSwallowsPacketsConnectsThroughTheNextWithinASecond)
{
    // blackhole-first.test is fd00:dead::1, which never answers, then 127.0.0.1.
    server->SetPort(kPort);
    server->SetActive(true);
    client->SetHost("blackhole-first.test");
    client->SetPort(kPort);
    const auto start = std::chrono::steady_clock::now();
    client->SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return seen("client connect"); }, 1000)) << "not connected within 1 s";
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(TClientWinSocket::kNextAttemptMs)) << "IPv6 is tried first";
    EXPECT_EQ(client->Socket()->RemoteAddress(), "127.0.0.1");
    EXPECT_EQ(SocketsOnPort("tcp6", kPort, "02", true), 0) << "the unanswered attempt is closed";
    ASSERT_TRUE(WaitFor([&] { return seen("server connect"); }));
    Pump(100);
    EXPECT_EQ(server->Socket()->ActiveConnections(), 1);
    EXPECT_EQ(count("client connect"), 1);
    EXPECT_TRUE(errors("client").empty());
}

// A socket the system will not make: raised at once when it was the call's
// only chance, as a call with one address always was; passed over when the
// name has another address to try.
TEST_F(SocketTest, ASocketThatCannotBeMadeEndsTheCallOnlyWhenNoAddressIsLeft)
{
    struct Case {
        const char* host;
        const char* raised; // "" when the call connects
    };
    server->SetPort(kPort);
    server->SetActive(true);
    for (const Case& c : {Case{"::1", "Can't create new socket"}, Case{"both.test", ""}}) {
        SCOPED_TRACE(c.host);
        events.clear();
        Seam().Arm("socket", AF_INET6, EMFILE);
        client->SetHost(c.host);
        client->SetPort(kPort);
        std::string raised;
        try {
            client->SetActive(true);
            if (*c.raised == '\0')
                WaitFor([&] { return seen("client connect"); }, 2000);
        } catch (const ESocketError& e) {
            raised = e.what();
        }
        Seam().Arm("", 0, 0);
        EXPECT_EQ(raised, c.raised);
        EXPECT_EQ(seen("client connect"), *c.raised == '\0');
        EXPECT_FALSE(seen("client disconnect")) << "no socket, no disconnect event";
        EXPECT_TRUE(errors("client").empty());
        client->SetActive(false);
        Pump(50);
    }
}
