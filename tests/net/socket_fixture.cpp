/*
 * Connects both components' events to one shared log of text lines, kept in the order they fire.
 * Tests drive the components, wait until a line appears, then count exact lines or pull out one
 * side's errors. Handlers log first and run the test's own hook second, so a hook already finds
 * its event in the log. Raw POSIX sockets serve as peers outside the components.
 */
#include "socket_fixture.h"

#include "private_network.h"

#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char* kindName(TErrorEvent e)
{
    // Indexed by the enum's value, so the names must stay in the order of TErrorEvent.
    static const char* names[] = {"general", "send", "receive", "connect", "disconnect", "accept", "lookup"};
    return names[e];
}

} // namespace

SocketTest::SocketTest() : server(new TServerSocket(&root)), client(new TClientSocket(&root))
{
    // Takes the hook's address, not a copy, so a test can assign onServerConnect after
    // construction and still be called. Null means the event has no hook.
    auto notify = [this](const char* what, std::function<void(TCustomWinSocket*)>* extra) {
        return TSocketNotifyEvent(what, [this, what, extra](TObject*, TCustomWinSocket* s) {
            events.push_back(what);
            if (extra && *extra)
                (*extra)(s);
        });
    };
    auto error = [this](const std::string& side) {
        // The code is logged before onError gets it by reference and may zero it.
        return TSocketErrorEvent(side + "Error", [this, side](TObject*, TCustomWinSocket* s, TErrorEvent e, int& code) {
            events.push_back(side + " error " + kindName(e) + " " + std::to_string(code));
            onError(s, e, code);
        });
    };
    server->OnClientConnect = notify("server connect", &onServerConnect);
    server->OnClientDisconnect = notify("server disconnect", nullptr);
    server->OnClientRead = notify("server read", &onServerRead);
    server->OnClientError = error("server");
    client->OnConnect = notify("client connect", nullptr);
    client->OnDisconnect = notify("client disconnect", nullptr);
    client->OnRead = notify("client read", &onClientRead);
    client->OnError = error("client");
}

void SocketTest::SetUp()
{
    // Port 2000 is ours only in a namespace of our own.
    RequirePrivateNetwork();
}

int SocketTest::count(const std::string& line) const { return int(std::count(events.begin(), events.end(), line)); }

std::vector<std::string> SocketTest::errors(const std::string& side) const
{
    std::vector<std::string> out;
    // The log line "client error connect 10061" comes back as "connect 10061".
    const std::string prefix = side + " error ";
    for (const auto& e : events)
        if (e.rfind(prefix, 0) == 0)
            out.push_back(e.substr(prefix.size()));
    return out;
}

TCustomWinSocket* SocketTest::connectPair()
{
    server->SetPort(kPort);
    server->SetActive(true);
    client->SetHost("127.0.0.1");
    client->SetPort(kPort);
    client->SetActive(true);
    // Either side may report first, so both events are awaited before the accepted connection is
    // fetched.
    EXPECT_TRUE(WaitFor([&] { return seen("client connect") && seen("server connect"); }));
    return server->Socket()->Connections(0);
}

std::string ReceiveAll(TCustomWinSocket* Socket)
{
    std::string bytes(size_t(Socket->ReceiveLength()), '\0');
    const int n = Socket->ReceiveBuf(bytes.data(), int(bytes.size()));
    // A failed receive returns a negative count, which becomes an empty string.
    bytes.resize(size_t(std::max(n, 0)));
    return bytes;
}

int RawConnect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void ResetAndClose(int fd)
{
    // Linger on with zero seconds makes close drop unsent data and send RST instead of FIN.
    const linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}
