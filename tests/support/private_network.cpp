/*
 * Compares network namespace links under /proc to tell whether this process has a network of its
 * own, and skips or fails the current test when it has not. A set VOCORA_OUTER_NETNS decides
 * alone; without it, process 1 supplies the namespace to compare with.
 */
#include "private_network.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace {

// A namespace's identity, as the kernel names it ("net:[4026531840]"), or "".
std::string NetNamespaceOf(const std::string& pid)
{
    char buf[64];
    const ssize_t n = readlink(("/proc/" + pid + "/ns/net").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

} // namespace

NetworkPlace WhereIsTheNetwork(std::string* why)
{
    const std::string mine = NetNamespaceOf("self");
    if (const char* outer = std::getenv("VOCORA_OUTER_NETNS")) {
        if (!mine.empty() && mine != outer)
            return NetworkPlace::Private;
        *why = "run through netns-run, but still in its outer network namespace " + std::string(outer);
        return NetworkPlace::RunnerFailed;
    }
    const std::string first = NetNamespaceOf("1");
    // An unreadable link gives an empty name, which proves no difference, so both names must be
    // known.
    if (!mine.empty() && !first.empty() && mine != first)
        return NetworkPlace::Private;
    *why = "needs a private network namespace (run through tests/support/netns-run)";
    return NetworkPlace::Shared;
}

void RequirePrivateNetwork()
{
    std::string why;
    switch (WhereIsTheNetwork(&why)) {
    case NetworkPlace::Private:
        return;
    case NetworkPlace::Shared:
        // GTEST_SKIP returns from the function, so control does not fall into the next case.
        GTEST_SKIP() << why;
    case NetworkPlace::RunnerFailed:
        FAIL() << why;
    }
}
