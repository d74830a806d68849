// Reads the 32-bit float WAVE files that Pd's [writesf~] writes with
// "-bytes 4", including files whose size fields were never filled in.
#pragma once

#include <string>
#include <vector>

namespace demo {

struct Wav {
    int channels = 0;
    int sample_rate = 0;
    std::vector<float> samples;  // interleaved
    size_t frames() const { return channels ? samples.size() / static_cast<size_t>(channels) : 0; }
    float at(size_t t, int c) const { return samples[t * static_cast<size_t>(channels) + static_cast<size_t>(c)]; }
};

// false, with a reason in *error, when the file is missing or not 32-bit float.
bool read_wav(const std::string &path, Wav *wav, std::string *error);

}  // namespace demo
