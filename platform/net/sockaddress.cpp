/*
 * Brings socket addresses into one plain form and converts between them and text. Unmapped is the
 * common step: NumericAddress and AddressText both pass system addresses through it, so an IPv4
 * peer looks the same whichever listener accepted it. No state is kept between calls, and a host
 * or address that can't be converted gives an empty result instead of an exception.
 */
#include "net/sockaddress.h"

#include <algorithm>
#include <cstring>
#include <netdb.h>

TSocketAddress Unmapped(const sockaddr* Address, socklen_t Length)
{
    TSocketAddress out;
    // Capped at the storage size so that the copy can't run past it.
    out.Length = std::min<socklen_t>(Length, sizeof out.Storage);
    std::memcpy(&out.Storage, Address, out.Length);
    // An address too short for a whole sockaddr_in6 is returned as it came.
    if (out.Family() != AF_INET6 || out.Length < sizeof(sockaddr_in6))
        return out;
    sockaddr_in6 six;
    std::memcpy(&six, &out.Storage, sizeof six);
    if (!IN6_IS_ADDR_V4MAPPED(&six.sin6_addr))
        return out;
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_port = six.sin6_port;
    std::memcpy(&four.sin_addr, six.sin6_addr.s6_addr + 12, sizeof four.sin_addr);
    out = {};
    std::memcpy(&out.Storage, &four, sizeof four);
    out.Length = sizeof four;
    return out;
}

TSocketAddress WithPort(TSocketAddress Address, int Port)
{
    const in_port_t port = htons(in_port_t(Port));
    if (Address.Family() == AF_INET)
        reinterpret_cast<sockaddr_in*>(&Address.Storage)->sin_port = port;
    else if (Address.Family() == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&Address.Storage)->sin6_port = port;
    return Address;
}

std::string UnbracketedHost(const std::string& Host)
{
    // The size test keeps front() and back() off an empty string. "[]" gives an empty host.
    if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']')
        return Host.substr(1, Host.size() - 2);
    return Host;
}

std::optional<TSocketAddress> NumericAddress(const std::string& Host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (Host.empty() || getaddrinfo(Host.c_str(), nullptr, &hints, &list) != 0 || !list)
        return std::nullopt;
    // Only the first result is used, copied before the list that owns it is freed.
    const TSocketAddress address = Unmapped(list->ai_addr, list->ai_addrlen);
    freeaddrinfo(list);
    return address;
}

std::string AddressText(const sockaddr* Address, socklen_t Length)
{
    const TSocketAddress plain = Unmapped(Address, Length);
    if (plain.Family() != AF_INET && plain.Family() != AF_INET6)
        return {};
    char text[NI_MAXHOST] = {};
    if (getnameinfo(plain.Get(), plain.Length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return text;
}

std::vector<TSocketAddress> ConnectOrder(const std::vector<TSocketAddress>& Addresses)
{
    std::vector<TSocketAddress> six, other;
    for (const TSocketAddress& a : Addresses)
        (a.Family() == AF_INET6 ? six : other).push_back(a);
    std::vector<TSocketAddress> order;
    // Runs to the longer list's length, so leftovers follow in order: IPv6 A, B, C with IPv4 x
    // gives A, x, B, C.
    for (size_t i = 0; i < std::max(six.size(), other.size()); ++i) {
        if (i < six.size())
            order.push_back(six[i]);
        if (i < other.size())
            order.push_back(other[i]);
    }
    return order;
}
