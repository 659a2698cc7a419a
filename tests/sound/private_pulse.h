#pragma once
// A private PulseAudio with null sinks "mic" and "spk", started by the
// pulse-env script; while it runs, PULSE_SERVER and PULSE_RUNTIME_PATH point
// this process (and what it starts) at it.
#include "sound_files.h"

#include <cstdlib>
#include <string>
#include <vector>

class PrivatePulse {
public:
    // False when the server did not start.
    bool Start()
    {
        root_ = soundtest::TempDir();
        dir_ = root_ + "/pulse";
        const std::string envFile = root_ + "/pulse.env";
        if (!soundtest::Run(kScript + " start " + dir_ + " > " + envFile))
            return false;
        const std::vector<uint8_t> text = soundtest::ReadFile(envFile);
        std::string line;
        for (char c : std::string(text.begin(), text.end())) {
            if (c != '\n') {
                line += c;
                continue;
            }
            const size_t eq = line.find('=');
            if (line.rfind("export ", 0) == 0 && eq != std::string::npos)
                setenv(line.substr(7, eq - 7).c_str(), line.substr(eq + 1).c_str(), 1);
            line.clear();
        }
        return true;
    }
    // Stops the server (again: harmless) and forgets every PULSE_* setting.
    void Stop()
    {
        soundtest::Run(kScript + " stop " + dir_);
        soundtest::Run("rm -rf " + root_);
        for (const char* name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_SOURCE", "PULSE_SINK"})
            unsetenv(name);
    }
    // Where the server keeps its files; tests may put theirs here too.
    const std::string& Dir() const { return dir_; }

    inline static const std::string kScript = VOCORA_PULSE_ENV;

private:
    std::string root_, dir_;
};
