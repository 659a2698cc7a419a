// The components as a stored form and the program use them: stored values,
// listening once loaded, refusing bad values, and destruction.
#include "socket_fixture.h"
#include "gui/formfile.h"

#include <unistd.h>

namespace {

// Runs an action and returns the message of its ESocketError, or "no exception". The text lives in
// a static string, so the pointer holds only until the next call; compare it before calling again.
const char* refusal(const std::function<void()>& action)
{
    static std::string message;
    try {
        action();
        message = "no exception";
    } catch (const ESocketError& e) {
        message = e.what();
    }
    return message.c_str();
}

} // namespace

TEST_F(SocketTest, ListeningFailuresAndBadPortsAreRefusedCleanly)
{
    server->SetPort(kPort);
    server->SetActive(true);
    TServerSocket second(nullptr);
    second.SetPort(kPort);
    // The first server holds kPort, so bind fails for the second, which must stay inactive rather
    // than half open.
    EXPECT_STREQ(refusal([&] { second.SetActive(true); }),
                 "Windows socket error: Address already in use (10048), on API 'bind'");
    EXPECT_FALSE(second.Active());

    const struct {
        int port;
        const char* message;
    } bad[] = {{-1, "Invalid port number -1"}, {65536, "Invalid port number 65536"}, {1 << 30, "Invalid port number 1073741824"}};
    // The values lie just outside 0 to 65535 on both sides, and far above it: 1 << 30 is
    // 1073741824. The setter must refuse before it stores, so afterwards the client still has port
    // 0 and the second server kPort.
    for (const auto& b : bad) {
        EXPECT_STREQ(refusal([&] { client->SetPort(b.port); }), b.message);
        EXPECT_STREQ(refusal([&] { second.SetPort(b.port); }), b.message);
    }
    EXPECT_EQ(client->Port(), 0);
    EXPECT_EQ(second.Port(), kPort);
}

// A root for stored forms that publishes the handlers its components name.
class TSocketForm : public TComponent {
public:
    // The handlers are published in the constructor because the stored text refers to them by
    // name, and the names must be known before the reader meets lines such as OnConnect.
    explicit TSocketForm(TComponent* AOwner = nullptr) : TComponent(AOwner)
    {
        PublishMethod("ServerorClientConnect",
                      TSocketNotifyEvent("ServerorClientConnect", [this](TObject*, TCustomWinSocket*) { ++connects; }));
        PublishMethod("ServerorClientError", TSocketErrorEvent("ServerorClientError",
                                                               [](TObject*, TCustomWinSocket*, TErrorEvent, int& c) { c = 0; }));
    }
    // Counts connects of both components, as they share the handler. The stored client is
    // inactive, so in the test below only the server adds to it.
    int connects = 0;
};

TEST_F(SocketTest, AStoredActiveServerListensOnceTheFormIsLoaded)
{
    // The text names its classes as strings, so they are registered before it is read.
    RegisterComponentClass<TSocketForm>("TSocketForm");
    RegisterSocketClasses();
    // Active comes before Port: listening at that point would take the wrong port.
    const std::string stored = "object Form: TSocketForm\n"
                               "  object Client: TClientSocket\n"
                               "    Active = False\n"
                               "    ClientType = ctNonBlocking\n"
                               "    Port = 2000\n"
                               "    OnConnect = ServerorClientConnect\n"
                               "    OnError = ServerorClientError\n"
                               "  end\n"
                               "  object Server: TServerSocket\n"
                               "    Active = True\n"
                               "    Port = 2000\n"
                               "    ServerType = stNonBlocking\n"
                               "    OnClientConnect = ServerorClientConnect\n"
                               "    OnClientError = ServerorClientError\n"
                               "  end\n"
                               "end\n";
    TSocketForm form;
    TReader(form).ReadRootComponent(stored);
    auto* stServer = dynamic_cast<TServerSocket*>(form.FindComponent("Server"));
    ASSERT_NE(stServer, nullptr);
    EXPECT_TRUE(stServer->Active());
    EXPECT_EQ(stServer->Port(), kPort);

    // A plain socket makes the call, so the one connect counted can only come from the loaded
    // server.
    const int raw = RawConnect(kPort);
    EXPECT_GE(raw, 0);
    EXPECT_TRUE(WaitFor([&] { return form.connects == 1; }));
    close(raw);

    // The round trip must give the same text, with the order of the properties and the handler
    // names kept. The server is active by now and is still written as Active = True.
    EXPECT_EQ(WriteComponentText(form), stored) << "the host is not stored while empty";
}

TEST_F(SocketTest, DestroyingTheComponentsRaisesNoEventsAndClosesTheConnections)
{
    TCustomWinSocket* accepted = connectPair();
    ASSERT_NE(accepted, nullptr);
    // This caller belongs to neither component, so it outlives both and can tell what the server's
    // destruction does to a connection.
    const int raw = RawConnect(kPort);
    ASSERT_TRUE(WaitFor([&] { return count("server connect") == 2; }));
    events.clear();

    delete client;
    client = nullptr;
    ASSERT_TRUE(WaitFor([&] { return seen("server disconnect"); })) << "the peer sees the hang-up";
    // Drops the events of the client's hang-up, so that whatever is logged from here on would come
    // from destroying the server.
    events.clear();

    delete server;
    server = nullptr;
    char byte;
    EXPECT_EQ(read(raw, &byte, 1), 0) << "closed by the destruction";
    // Lets anything still queued for the destroyed components run, so a late event would be
    // caught.
    Pump(50);
    EXPECT_TRUE(events.empty());
    close(raw);
}

TEST_F(SocketTest, AClientMayBeDestroyedInsideItsOwnEvent)
{
    // Takes the place of the fixture's handler, so it has to log the event itself for the count
    // below.
    client->OnConnect = TSocketNotifyEvent("c", [&](TObject*, TCustomWinSocket*) {
        events.push_back("client connect");
        // The component goes while its own connect event is still being raised, so nothing on the
        // way back out of the event may touch it.
        delete client;
        client = nullptr;
    });
    server->SetPort(kPort);
    server->SetActive(true);
    TClientSocket* caller = client;
    caller->SetHost("localhost");
    caller->SetPort(kPort);
    caller->SetActive(true);
    // The server sees the hang-up, so the destructor did close the connection, though the client
    // raised no disconnect event for it.
    ASSERT_TRUE(WaitFor([&] { return seen("server disconnect"); }));
    EXPECT_EQ(count("client connect"), 1);
    EXPECT_FALSE(seen("client disconnect"));
}
