/*
 * Loads a whole WAVE file into memory and walks its chunks until it meets the samples. The "fmt "
 * chunk must come before "data", since its values decide whether the samples are accepted.
 */
#include "wav.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace demo {

namespace {

// The top byte is widened first, because shifting a value of 128 or more by 24 would overflow an
// int.
uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

bool read_wav(const std::string &path, Wav *wav, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    const std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) != 0 || memcmp(b.data() + 8, "WAVE", 4) != 0) {
        *error = path + " is not a WAVE file";
        return false;
    }
    size_t pos = 12;
    int bits = 0, tag = 0;
    while (pos + 8 <= b.size()) {
        const std::string id(reinterpret_cast<const char *>(&b[pos]), 4);
        size_t size = le32(&b[pos + 4]);
        const size_t body = pos + 8;
        if (id == "fmt " && body + 16 <= b.size()) {
            tag = le16(&b[body]);
            wav->channels = le16(&b[body + 2]);
            wav->sample_rate = static_cast<int>(le32(&b[body + 4]));
            bits = le16(&b[body + 14]);
            // 0xFFFE marks the extensible layout, which keeps the actual sample type 24 bytes into
            // the chunk.
            if (tag == 0xFFFE && size >= 40 && body + 26 <= b.size()) tag = le16(&b[body + 24]);
        } else if (id == "data") {
            // Takes everything up to the end of the file instead.
            if (size == 0 || body + size > b.size()) size = b.size() - body;  // never finalised
            if (tag != 3 || bits != 32 || wav->channels <= 0) {
                *error = path + " does not hold 32-bit float samples";
                return false;
            }
            // Drops an incomplete last frame: 100 bytes are 25 samples, of which 8 channels keep
            // 24.
            const size_t count = size / 4 / static_cast<size_t>(wav->channels) * static_cast<size_t>(wav->channels);
            wav->samples.resize(count);
            memcpy(wav->samples.data(), &b[body], count * 4);
            return true;
        }
        // Chunks are padded to even length, so one of 5 bytes takes up 6.
        pos = body + size + (size & 1);
    }
    *error = path + " has no data";
    return false;
}

}  // namespace demo
