#pragma once
// The sound settings, made once (by the program from the environment and its
// command line) and handed to the backends when they open a device. Tests
// pass their own instead.
#include <cstdint>
#include <optional>
#include <string>

namespace sound {

struct Config {
    std::string backend{};                // VOCORA_AUDIO: a backend's name; empty for the default
    std::string pulseServer{};            // the sound server's address; empty: libpulse's choice (PULSE_SERVER, ...)
    std::string wavIn{};                  // VOCORA_WAV_IN: the wav backend's microphone file
    std::string wavOut{};                 // VOCORA_WAV_OUT: the wav backend's speaker file
    std::optional<int64_t> wavOriginNs{}; // VOCORA_WAV_ORIGIN: CLOCK_MONOTONIC ns both files count from
    std::optional<long> cushionMs{};      // VOCORA_MPEG_CUSHION_MS: the output mapper's start cushion
    bool lowDelay = false;                // --block-ms: the low-delay mode; the output also plays speech faster to catch up
    bool fixedPlayout = false;            // VOCORA_FIXED_PLAYOUT=1: the cushion never adapts, no catch-up (measurements)
};

// The VOCORA_* variables as they are now.
Config ConfigFromEnvironment();

// What the next open uses: the config given last while one is, otherwise the
// environment's, read at the first open and kept. Any thread.
Config CurrentConfig();
// Opens use config from now on: the program's, given once at start with the
// command line's choices, or a test's; nullopt goes back to the environment's.
void SetConfig(std::optional<Config> config);

// Tests only: config for the life of the object (also when an assertion
// leaves the test early), then the environment's again.
class ScopedConfig {
public:
    explicit ScopedConfig(Config config) { SetConfig(std::move(config)); }
    ~ScopedConfig() { SetConfig(std::nullopt); }
    ScopedConfig(const ScopedConfig&) = delete;
    ScopedConfig& operator=(const ScopedConfig&) = delete;
};

} // namespace sound
