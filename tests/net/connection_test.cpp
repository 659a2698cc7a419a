// Established connections: counting and refusing on the server, hang-up and
// disposal, send and receive without waiting, failures and re-entry.
#include "socket_fixture.h"
#include "net/sockerr.h"

#include <QEventLoop>
#include <QTimer>

#include <unistd.h>

TEST_F(SocketTest, ASecondAcceptedConnectionIsCountedAndCanBeClosedInItsConnectEvent)
{
    std::vector<int> counts;
    // The new connection is already counted in its own event: the first caller reads 1 and stays,
    // the second reads 2 and is closed.
    onServerConnect = [&](TCustomWinSocket* s) {
        counts.push_back(server->Socket()->ActiveConnections());
        if (server->Socket()->ActiveConnections() >= 2)
            s->Close();
    };
    server->SetPort(kPort);
    server->SetActive(true);
    const int first = RawConnect(kPort);
    ASSERT_TRUE(WaitFor([&] { return counts.size() == 1; }));
    const int second = RawConnect(kPort);
    ASSERT_TRUE(WaitFor([&] { return seen("server disconnect"); }));
    EXPECT_EQ(counts, (std::vector<int>{1, 2}));
    EXPECT_EQ(events, (std::vector<std::string>{"server connect", "server connect", "server disconnect"}));

    char byte;
    EXPECT_EQ(read(second, &byte, 1), 0) << "the refused caller sees the connection end";
    // The refused connection may leave the list later than its disconnect event, so the count is
    // waited for. What remains at index 0 is the first caller.
    ASSERT_TRUE(WaitFor([&] { return server->Socket()->ActiveConnections() == 1; }));
    EXPECT_TRUE(server->Socket()->Connections(0)->Connected());
    close(first);
    close(second);
}

TEST_F(SocketTest, AHangUpRaisesDisconnectAndTheAcceptedConnectionIsDisposed)
{
    TCustomWinSocket* accepted = connectPair();
    ASSERT_NE(accepted, nullptr);
    // A weak pointer shows when the server lets the object go without keeping it alive.
    std::weak_ptr<TCustomWinSocket> peer = accepted->weak_from_this();
    bool connectedDuringEvent = false, aliveDuringEvent = false;
    // Replaces the fixture's handler, so it logs the event itself; the wait below depends on that
    // entry.
    server->OnClientDisconnect = TSocketNotifyEvent("d", [&](TObject*, TCustomWinSocket* s) {
        events.push_back("server disconnect");
        connectedDuringEvent = s->Connected();
        aliveDuringEvent = !peer.expired();
    });

    client->SetActive(false); // the client hangs up: its own disconnect first
    // Raised inside SetActive(false), before the loop has run and thus before the server can have
    // noticed.
    EXPECT_EQ(events.back(), "client disconnect");
    EXPECT_FALSE(client->Socket()->Connected());
    ASSERT_TRUE(WaitFor([&] { return seen("server disconnect"); }));
    // On a plain hang-up the event comes while the connection still counts as connected. After a
    // reset it is the other way round: the error event finds it closed.
    EXPECT_TRUE(connectedDuringEvent);
    EXPECT_TRUE(aliveDuringEvent);

    ASSERT_TRUE(WaitFor([&] { return peer.expired(); })) << "disposed through the event loop";
    EXPECT_EQ(server->Socket()->ActiveConnections(), 0);
    EXPECT_EQ(count("server disconnect"), 1);
    EXPECT_EQ(count("client disconnect"), 1);
}

TEST_F(SocketTest, SendAndReceiveNeverWait)
{
    // The results tell the cases apart: 0 from a socket that is not connected, -1 from a connected
    // one that would have to wait.
    TClientWinSocket* idle = client->Socket();
    char buffer[16];
    EXPECT_EQ(idle->SendBuf("x", 1), 0) << "not connected";
    EXPECT_EQ(idle->ReceiveBuf(buffer, sizeof buffer), 0);
    EXPECT_EQ(idle->ReceiveLength(), 0);

    TCustomWinSocket* accepted = connectPair();
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->ReceiveBuf(buffer, sizeof buffer), -1) << "nothing there";
    EXPECT_EQ(accepted->SendBuf("", 0), 0);

    EXPECT_EQ(client->Socket()->SendBuf("abc", 3), 3);
    // ReceiveLength counts the waiting bytes without taking them. Of the 3, the first read takes 2
    // and leaves 1; the second asks for 8 and gets that 1, placed behind the others.
    ASSERT_TRUE(WaitFor([&] { return accepted->ReceiveLength() == 3; }));
    EXPECT_EQ(accepted->ReceiveBuf(buffer, 2), 2);
    EXPECT_EQ(accepted->ReceiveLength(), 1);
    EXPECT_EQ(accepted->ReceiveBuf(buffer + 2, 8), 1);
    EXPECT_EQ(std::string(buffer, 3), "abc");

    // The client reads nothing: the send buffers fill until a send would block.
    const std::string block(65536, 'v');
    long taken = 0;
    int r = 0;
    // Stops at the first send that takes nothing and leaves its result in r. The limit of 1000
    // blocks, about 65 MB, keeps the test from running on if the sends never blocked.
    for (int i = 0; i < 1000 && (r = accepted->SendBuf(block.data(), int(block.size()))) > 0; ++i)
        taken += r;
    EXPECT_EQ(r, -1);
    EXPECT_GT(taken, 0);
    EXPECT_TRUE(accepted->Connected());
    EXPECT_TRUE(errors("server").empty()) << "would-block is never reported";
}

// The caller resets the connection. Whether the read notification or a send
// meets the reset first, the connection is closed before the one error event,
// so the line is free while its box is up.
class BrokenConnectionTest : public SocketTest {
protected:
    // Returns a connection whose caller has reset it but which still counts as connected, because
    // the loop has not run since. The test thus chooses what meets the reset first: its own send
    // or receive, or the loop. The log is emptied before the reset, so it starts with what the
    // reset causes.
    TCustomWinSocket* brokenConnection()
    {
        server->SetPort(kPort);
        server->SetActive(true);
        const int raw = RawConnect(kPort);
        EXPECT_TRUE(WaitFor([&] { return seen("server connect"); }));
        events.clear();
        ResetAndClose(raw); // on loopback the reset has arrived when this returns
        TCustomWinSocket* accepted = server->Socket()->Connections(0);
        EXPECT_TRUE(accepted && accepted->Connected());
        return accepted;
    }
};

TEST_F(BrokenConnectionTest, AResetClosesFirstThenIsReportedOnce)
{
    struct Case {
        const char* how;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"read notification", {"server disconnect", "server error disconnect 10054"}},
        {"send", {"server disconnect", "server error send 10054"}},
        {"receive", {"server disconnect", "server error receive 10054"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        TCustomWinSocket* accepted = brokenConnection();
        ASSERT_NE(accepted, nullptr);
        std::weak_ptr<TCustomWinSocket> peer = accepted->weak_from_this();
        // Both start at values the checks below reject, so a handler that never ran cannot pass.
        bool connectedInError = true;
        int connectionsInError = -1;
        onError = [&](TCustomWinSocket* s, TErrorEvent, int& code) {
            connectedInError = s->Connected();
            connectionsInError = server->Socket()->ActiveConnections();
            Pump(20); // as a box would: the disposal goes through meanwhile
            connectionsInError = server->Socket()->ActiveConnections();
            code = 0;
        };
        char buffer[8];
        // For the read notification nothing is called here; the loop inside WaitFor finds the
        // reset, and the error is logged as a disconnect error instead of a send or receive one.
        if (std::string(c.how) == "send") {
            EXPECT_EQ(accepted->SendBuf("voice", 5), -1);
        } else if (std::string(c.how) == "receive") {
            EXPECT_EQ(accepted->ReceiveBuf(buffer, sizeof buffer), -1);
        }
        ASSERT_TRUE(WaitFor([&] { return !errors("server").empty(); }));
        // Room for a second report of the same failure, which would make the logged events differ.
        Pump(50);
        EXPECT_EQ(events, c.events);
        EXPECT_FALSE(connectedInError);
        EXPECT_EQ(connectionsInError, 0) << "the line is free while the box is up";
        EXPECT_TRUE(peer.expired());
        // Closes the server, since brokenConnection opens it again for the next case.
        server->SetActive(false);
        events.clear();
    }
}

TEST_F(BrokenConnectionTest, AFailedSendWithTheCodeLeftRaisesAfterClosing)
{
    TCustomWinSocket* accepted = brokenConnection();
    ASSERT_NE(accepted, nullptr);
    // The code is left in place. Since the failure was met inside SendBuf, it comes back to the
    // caller as an exception.
    onError = [](TCustomWinSocket*, TErrorEvent, int&) {};
    try {
        accepted->SendBuf("voice", 5);
        ADD_FAILURE() << "no exception";
    } catch (const ESocketError& e) {
        EXPECT_STREQ(e.what(), "Windows socket error: Connection reset by peer (10054), on API 'send'");
    }
    EXPECT_EQ(events, (std::vector<std::string>{"server disconnect", "server error send 10054"}));
    // The pointer can still be used: disposal goes through the event loop, which has not run since
    // the connection was closed.
    EXPECT_FALSE(accepted->Connected());
}

// An error box runs a nested loop; meanwhile the relay sends on the same
// connection again. It is closed by then: the send takes nothing and reports
// nothing, so one failure gives one box.
TEST_F(BrokenConnectionTest, ASendFromInsideTheErrorBoxOfAFailedSendIsSafe)
{
    TCustomWinSocket* accepted = brokenConnection();
    ASSERT_NE(accepted, nullptr);
    std::weak_ptr<TCustomWinSocket> peer = accepted->weak_from_this();
    // 99 is a result that no send of 5 bytes can give, so it shows whether the inner send ran.
    // With depth, only the first error opens a box; a second would be counted without nesting
    // further.
    int depth = 0, innerResult = 99;
    bool connectedInBox = true;
    onError = [&](TCustomWinSocket* s, TErrorEvent, int& code) {
        if (++depth == 1) {
            // Fires at 20 ms, inside the box that stays until 150 ms. The outer SendBuf is still
            // waiting for its handler then, so the object must stay alive although its connection
            // is closed.
            QTimer::singleShot(20, [&, s] {
                innerResult = s->SendBuf("again", 5);
                connectedInBox = s->Connected();
            });
            QEventLoop box; // as a modal error box would
            QTimer::singleShot(150, &box, &QEventLoop::quit);
            box.exec();
        }
        code = 0;
    };

    const int outerResult = accepted->SendBuf("voice", 5);
    // The inner send gets 0, the answer of a closed connection, while the outer one gets -1 for
    // the failure itself.
    EXPECT_EQ(innerResult, 0);
    EXPECT_FALSE(connectedInBox);
    EXPECT_EQ(outerResult, -1);
    EXPECT_EQ(errors("server").size(), 1u);
    EXPECT_EQ(count("server disconnect"), 1);
    // With the outer send finished nothing may hold the object any longer, so it must go once the
    // loop runs.
    EXPECT_TRUE(WaitFor([&] { return peer.expired(); }));
}
