/*
 * Pairs socket error codes with advice for the user in one fixed table, and looks lines up in it.
 * A caller can take the whole table, its %PORT% marks still in place, or ask for one code and get
 * a copy with the port filled in.
 */
#include "net/sockerrwords.h"

#include "net/sockerr.h"

namespace {

// The codes that a call, a conversation or the start of the program meet in
// practice. 10053 is a send on a connection the other side has already reset.
const std::vector<TSocketErrorWords> kWords = {
    {SOCKET_NO_HOST, "Type the other computer's host name or address into Host."},
    {WSAEADDRINUSE, "%PORT% is already in use by another program (perhaps another copy of Vocora): close it, "
                    "then start Vocora again."},
    {WSAENETUNREACH, "There is no route to that host: check the address and this computer's network connection."},
    {WSAECONNABORTED, "The other side ended the call abruptly."},
    {WSAECONNRESET, "The other side ended the call abruptly."},
    {WSAETIMEDOUT, "The other side did not answer in time: it may be switched off, or the network between "
                   "the two computers may be down."},
    {WSAECONNREFUSED, "Nobody answers at that address and port: is Vocora running there, and is the port open "
                      "in its firewall?"},
    {WSAEHOSTUNREACH, "There is no route to that host: check the address and this computer's network connection."},
    {WSAHOST_NOT_FOUND, "That host name is unknown: check its spelling, or type the address instead."},
    {WSATRY_AGAIN, "The host name could not be looked up just now: check the network connection and try again."},
    {WSANO_DATA, "That host name has no address to call: type the address instead."},
};

} // namespace

// kWords is filled during start-up, so a static initializer in another file must not count on its
// rows.
const std::vector<TSocketErrorWords>& SocketErrorWordsTable() { return kWords; }

std::string SocketErrorInWords(int Code, int Port)
{
    // The first match wins, so the lookup does not depend on the order of the rows.
    for (const TSocketErrorWords& row : kWords) {
        if (row.Code != Code)
            continue;
        std::string words = row.Words;
        const std::string mark = "%PORT%";
        // Replaces the first mark only. Port 5000 gives "Port 5000 is already in use"; 0 or a
        // negative Port gives "The port is already in use".
        if (const auto at = words.find(mark); at != std::string::npos)
            words.replace(at, mark.size(), Port > 0 ? "Port " + std::to_string(Port) : std::string("The port"));
        return words;
    }
    return {};
}
