/*
 * Range-checks port numbers and narrows those that pass to int.
 */
#include "net/sockportcheck.h"

#include "net/scktcomp.h"

void CheckSocketPort(int64_t Value)
{
    if (Value < 0 || Value > 65535)
        throw ESocketError(Format("Invalid port number %lld", static_cast<long long>(Value)));
}

int SocketPortValue(int64_t Value)
{
    // Must precede the cast: 4294967376 narrowed first would pass as port 80.
    CheckSocketPort(Value);
    return static_cast<int>(Value);
}
