// Callers that come in a burst while the program is busy: every one waits in
// the listen queue, is taken from it at the next readiness and, but for the
// one that keeps the line, refused at once; none waits for a resent SYN.
#include "socket_fixture.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Connections this network namespace dropped because a listen queue was full
// (TcpExt ListenOverflows); each costs its caller a SYN resent a second later.
long ListenOverflows()
{
    std::ifstream f("/proc/self/net/netstat");
    for (std::string names, values; std::getline(f, names) && std::getline(f, values);) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        for (std::string name, value; n >> name && v >> value;)
            if (name == "ListenOverflows")
                return std::stol(value);
    }
    return -1;
}

// A nonblocking connect to 127.0.0.1:port, under way or done; -1 if it failed.
int StartConnect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// The server has closed its end: the caller reads end of stream.
bool ClosedByServer(int fd)
{
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

} // namespace

TEST_F(SocketTest, ABurstOfCallersIsAllTakenFromTheQueueAndRefusedAtOnce)
{
    // As the program does: the first caller keeps the line, any other is closed at once.
    std::weak_ptr<TCustomWinSocket> line;
    onServerConnect = [&](TCustomWinSocket* s) {
        const auto held = line.lock();
        if (held && held.get() != s && held->Connected())
            s->Close();
        else
            line = s->shared_from_this();
    };
    server->SetPort(kPort);
    server->SetActive(true);

    const int kCallers = 300;
    const struct {
        const char* what;
        bool hangUpAtOnce; // connect and close, or connect and stay
    } cases[] = {{"callers that stay", false}, {"callers that hang up at once", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        line.reset();
        events.clear();
        const long overflows = ListenOverflows();
        ASSERT_GE(overflows, 0);
        // The whole burst comes while the event loop is busy elsewhere.
        std::vector<int> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.push_back(StartConnect(kPort));
            ASSERT_GE(callers.back(), 0);
            if (c.hangUpAtOnce)
                close(callers.back());
        }
        EXPECT_TRUE(WaitFor([&] { return count("server connect") == kCallers; }))
            << count("server connect") << " of " << kCallers << " accepted";
        EXPECT_EQ(ListenOverflows() - overflows, 0);
        if (c.hangUpAtOnce) {
            // The server closes its end of every one, the line's too.
            EXPECT_TRUE(WaitFor([&] { return server->Socket()->ActiveConnections() == 0; }))
                << server->Socket()->ActiveConnections() << " still open";
            continue;
        }
        // Accepted in the order they called: the first keeps the line.
        EXPECT_TRUE(WaitFor([&] {
            return std::all_of(callers.begin() + 1, callers.end(), ClosedByServer);
        })) << std::count_if(callers.begin() + 1, callers.end(), ClosedByServer) << " of " << kCallers - 1 << " refused";
        const auto held = line.lock();
        ASSERT_NE(held, nullptr);
        EXPECT_TRUE(held->Connected());
        EXPECT_FALSE(ClosedByServer(callers.front()));
        for (int fd : callers)
            close(fd);
        ASSERT_TRUE(WaitFor([&] { return server->Socket()->ActiveConnections() == 0; }));
    }
}
