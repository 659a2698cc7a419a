// The README's list of error codes is the program's own table of plain-words
// lines, row for row (the port at start-up is 2000).
#include "net/sockerrwords.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

TEST(ErrorWords, TheReadmeListsExactlyTheProgramsLines)
{
    std::ifstream readme(VOCORA_README);
    ASSERT_TRUE(readme) << VOCORA_README;
    std::string line, listed;
    bool inside = false;
    // A line counts as a row only between the two markers and when a digit follows "| ". So "|
    // 10048 | ..." is kept, while the heading row and the dashes under it are passed over.
    while (std::getline(readme, line)) {
        if (line == "<!-- error-codes: start -->")
            inside = true;
        else if (line == "<!-- error-codes: end -->")
            inside = false;
        else if (inside && line.rfind("| ", 0) == 0 && line.size() > 2 && std::isdigit(static_cast<unsigned char>(line[2])))
            listed += line + "\n";
    }
    std::ostringstream expected;
    // Rows are built in table order and compared as one string, so a missing, extra, reordered or
    // reworded README row fails.
    for (const TSocketErrorWords& row : SocketErrorWordsTable())
        expected << "| " << row.Code << " | " << SocketErrorInWords(row.Code, 2000) << " |\n";
    EXPECT_EQ(listed, expected.str()) << "the README's rows should read:\n" << expected.str();
}

TEST(ErrorWords, NameThePortWhereTheLineSpeaksOfIt)
{
    // rfind from position 0 tests only the start of the text; port 0 gives the wording without a
    // number.
    EXPECT_EQ(SocketErrorInWords(10048, 2000).rfind("Port 2000 is already in use by another program", 0), 0u);
    EXPECT_EQ(SocketErrorInWords(10048, 0).rfind("The port is already in use", 0), 0u);
    EXPECT_EQ(SocketErrorInWords(10061, 2000), SocketErrorInWords(10061));
    // A code without a line of its own gives an empty string, as does 0.
    EXPECT_EQ(SocketErrorInWords(10022), "");
    EXPECT_EQ(SocketErrorInWords(0), "");
}
