#pragma once
// Tests that listen on fixed ports run in a network namespace of their own,
// made by tests/support/netns-run. The runner records the namespace it was
// started from; a test run through it that finds itself still there has not
// got its own loopback, and that is a failure, not a reason to skip.
#include <string>

enum class NetworkPlace {
    Private, // a namespace other than the one the runner (or process 1) is in
    Shared, // started directly, in the machine's own namespace: the tests skip
    RunnerFailed, // run through netns-run, yet still in the outer namespace
};

// Where this process is, and in words why.
NetworkPlace WhereIsTheNetwork(std::string* why);

// For a fixture's SetUp: fails the test under the runner when the namespace is
// shared, skips it when the binary was started by hand outside one. Either
// way the test's body does not run.
void RequirePrivateNetwork();
