// The sound settings read from the environment: numbers that are not whole
// numbers are not used, and stderr names them once.
#include "sound/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

struct Read {
    sound::Config config;
    std::string said; // what went to stderr while reading
};

// The variable is set only for the one read and removed afterwards, so a case never sees the
// setting of the case before it. Capture has to start before the configuration is read, and it
// ends when the text is fetched, which lets the next call start its own.
Read ReadWith(const char* Name, const char* Value)
{
    ::setenv(Name, Value, 1);
    testing::internal::CaptureStderr();
    Read r{sound::ConfigFromEnvironment(), {}};
    r.said = testing::internal::GetCapturedStderr();
    ::unsetenv(Name);
    return r;
}

} // namespace

TEST(SoundConfig, TakesWholeNumbersAndLeavesTheDefaultForAnythingElse)
{
    struct Case {
        const char* name;
        const char* value;
        std::optional<int64_t> taken; // nullopt: the default stands, and stderr says why
    };
    // Out-of-range cushions are adjusted without a message: 5000 becomes 2000 and -5 becomes 0.
    // Twenty nines do not fit in 64 bits and count as a bad value. Each bad value appears once per
    // variable, because a repeat would print nothing and fail the checks on stderr.
    const Case cases[] = {
        {"VOCORA_MPEG_CUSHION_MS", "60", 60},
        {"VOCORA_MPEG_CUSHION_MS", " 80\n", 80},
        {"VOCORA_MPEG_CUSHION_MS", "5000", 2000}, // held to the longest cushion
        {"VOCORA_MPEG_CUSHION_MS", "-5", 0},
        {"VOCORA_MPEG_CUSHION_MS", "abc", std::nullopt},
        {"VOCORA_MPEG_CUSHION_MS", "12x", std::nullopt},
        {"VOCORA_MPEG_CUSHION_MS", "1.5", std::nullopt},
        {"VOCORA_MPEG_CUSHION_MS", "99999999999999999999", std::nullopt},
        {"VOCORA_MPEG_CUSHION_MS", " ", std::nullopt},
        {"VOCORA_WAV_ORIGIN", "1234567890123", 1234567890123},
        {"VOCORA_WAV_ORIGIN", "1e9", std::nullopt},
        {"VOCORA_WAV_ORIGIN", "0x10", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=\"" + c.value + "\"");
        const Read r = ReadWith(c.name, c.value);
        const bool cushion = std::string(c.name) == "VOCORA_MPEG_CUSHION_MS";
        // The cushion is converted to int64_t so that one comparison serves both settings; an
        // unset one stays nullopt.
        const std::optional<int64_t> got =
            cushion ? (r.config.cushionMs ? std::optional<int64_t>(*r.config.cushionMs) : std::nullopt)
                    : r.config.wavOriginNs;
        EXPECT_EQ(got, c.taken);
        if (c.taken) {
            EXPECT_EQ(r.said, "");
        } else {
            EXPECT_NE(r.said.find(c.name), std::string::npos) << r.said;
            // The quotes make even the value of a single space visible in the message.
            EXPECT_NE(r.said.find(std::string("\"") + c.value + "\""), std::string::npos) << r.said;
            EXPECT_NE(r.said.find("default"), std::string::npos) << r.said;
        }
    }
}

TEST(SoundConfig, SaysOnceAboutTheSameBadValue)
{
    // No case in the table above uses 7ms, so this read is the first to meet it even when both
    // tests share a process.
    EXPECT_NE(ReadWith("VOCORA_MPEG_CUSHION_MS", "7ms").said, "");
    const Read again = ReadWith("VOCORA_MPEG_CUSHION_MS", "7ms");
    EXPECT_EQ(again.said, "");
    // Silence the second time does not mean the value was accepted.
    EXPECT_FALSE(again.config.cushionMs.has_value());
}
