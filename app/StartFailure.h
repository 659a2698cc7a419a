#pragma once
// The report of a start that failed before the window opened (listening on
// the port, for instance): the standard error report, with a line in plain
// words under a socket error. The program ends after it.
#include <exception>

void ShowStartFailure(const std::exception& e);
