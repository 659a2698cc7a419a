#pragma once
// What a socket error number means to the person at the window, in one
// line of plain words. One table serves the program's boxes and the list of
// codes in the README, so the two say the same.
#include <string>
#include <vector>

struct TSocketErrorWords {
    int Code;
    // The line; "%PORT%" stands for "Port N", N the port concerned.
    const char* Words;
};

// Every code a user meets with its line, in ascending order of code.
const std::vector<TSocketErrorWords>& SocketErrorWordsTable();

// The line for Code, naming Port where the line speaks of the port ("The
// port" when Port is 0); empty for a code without a line.
std::string SocketErrorInWords(int Code, int Port = 0);
