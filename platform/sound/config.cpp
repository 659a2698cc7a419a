#include "sound/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace sound {
namespace {

std::mutex lock;
std::optional<Config> fromEnvironment;
std::optional<Config> given; // the program's or a test's, once set

std::string Variable(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A whole number in decimal, all of the text but blanks around it; nullopt
// for anything else, said on stderr once for each variable and value (the
// environment is read again where no config was given, as in tests), so that
// a slip such as "12x" or "abc" is not taken as 0 or 12.
template <class T>
std::optional<T> Number(const char* name, const std::string& text, const char* unit)
{
    const char* begin = text.data();
    const char* end = begin + text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(*begin)))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(end[-1])))
        --end;
    T value{};
    const auto [at, error] = std::from_chars(begin, end, value);
    if (error == std::errc() && at == end)
        return value;
    static std::mutex saidLock;
    static std::set<std::string> said;
    std::lock_guard guard(saidLock);
    if (said.insert(std::string(name) + "=" + text).second)
        std::fprintf(stderr, "sound: %s=\"%s\" is not a whole number of %s; the default is used\n", name, text.c_str(),
                     unit);
    return std::nullopt;
}

} // namespace

Config ConfigFromEnvironment()
{
    Config c;
    c.backend = Variable("VOCORA_AUDIO");
    c.wavIn = Variable("VOCORA_WAV_IN");
    c.wavOut = Variable("VOCORA_WAV_OUT");
    if (const std::string origin = Variable("VOCORA_WAV_ORIGIN"); !origin.empty())
        c.wavOriginNs = Number<int64_t>("VOCORA_WAV_ORIGIN", origin, "nanoseconds");
    if (const std::string cushion = Variable("VOCORA_MPEG_CUSHION_MS"); !cushion.empty())
        if (const auto ms = Number<long>("VOCORA_MPEG_CUSHION_MS", cushion, "milliseconds"))
            c.cushionMs = std::clamp(*ms, 0L, 2000L);
    c.fixedPlayout = Variable("VOCORA_FIXED_PLAYOUT") == "1";
    return c;
}

Config CurrentConfig()
{
    std::lock_guard guard(lock);
    if (given)
        return *given;
    if (!fromEnvironment)
        fromEnvironment = ConfigFromEnvironment();
    return *fromEnvironment;
}

void SetConfig(std::optional<Config> config)
{
    std::lock_guard guard(lock);
    given = std::move(config);
}

} // namespace sound
