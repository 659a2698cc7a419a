#pragma once
// Socket addresses of either family: the addresses a call tries, in the order
// it tries them, and the text a connection shows for its peer. An IPv4 peer
// that reached a dual-stack listener arrives as an IPv4-mapped IPv6 address
// (::ffff:192.0.2.7); everything here treats it as the plain IPv4 address.
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

struct TSocketAddress {
    sockaddr_storage Storage = {};
    socklen_t Length = 0;

    int Family() const { return Storage.ss_family; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&Storage); }
};

// Address (Length bytes) as a TSocketAddress, an IPv4-mapped IPv6 address as
// plain IPv4 with the same port.
TSocketAddress Unmapped(const sockaddr* Address, socklen_t Length);
// The same address with another port.
TSocketAddress WithPort(TSocketAddress Address, int Port);
// Host without the brackets that may enclose an IPv6 address ("[fd00::2]").
std::string UnbracketedHost(const std::string& Host);
// Host as an address, when it is written as one (IPv4, or IPv6 with an
// optional scope: "fe80::1%eth0"); never asks a name server, so it may be
// called on the GUI thread.
std::optional<TSocketAddress> NumericAddress(const std::string& Host);
// The numeric text of an address ("192.0.2.7", "fd00::2"); "" for a family
// other than IPv4 and IPv6.
std::string AddressText(const sockaddr* Address, socklen_t Length);
// The order in which a call tries a name's addresses: IPv6 first, then the
// families alternating, each family's addresses in the order given.
std::vector<TSocketAddress> ConnectOrder(const std::vector<TSocketAddress>& Addresses);
