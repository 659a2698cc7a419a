#include "config.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace sound {
namespace {

std::mutex lock;
std::optional<Config> fromEnvironment;
std::optional<Config> fromTest;

std::string Variable(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

} // namespace

Config ConfigFromEnvironment()
{
    Config c;
    c.backend = Variable("VOCORA_AUDIO");
    c.wavIn = Variable("VOCORA_WAV_IN");
    c.wavOut = Variable("VOCORA_WAV_OUT");
    if (const std::string origin = Variable("VOCORA_WAV_ORIGIN"); !origin.empty())
        c.wavOriginNs = std::strtoll(origin.c_str(), nullptr, 10);
    if (const std::string cushion = Variable("VOCORA_MPEG_CUSHION_MS"); !cushion.empty())
        c.cushionMs = std::clamp(std::atol(cushion.c_str()), 0L, 2000L);
    c.lowDelay = Variable("VOCORA_LOW_DELAY") == "1";
    c.fixedPlayout = Variable("VOCORA_FIXED_PLAYOUT") == "1";
    return c;
}

Config CurrentConfig()
{
    std::lock_guard guard(lock);
    if (fromTest)
        return *fromTest;
    if (!fromEnvironment)
        fromEnvironment = ConfigFromEnvironment();
    return *fromEnvironment;
}

void SetConfig(std::optional<Config> config)
{
    std::lock_guard guard(lock);
    fromTest = std::move(config);
}

} // namespace sound
