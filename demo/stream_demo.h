// Two headless Pd hosts on this machine streaming audio to each other:
// host A sends a test signal with [lanout~] to host B's [lanin~], host B
// sends what it plays straight back, and both record. What arrived is
// checked sample for sample against what was sent.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "wav.h"

namespace demo {

struct Options {
    bool udp = false;
    int format = 1;       // STREAM_FLOAT, STREAM_16BIT or STREAM_8BIT
    int channels = 8;
    double seconds = 5;
    double buffer = 0;    // the receivers' "buffer" argument; 0 keeps 3 frames
    int sample_rate = 48000;
    int blocksize = 64;
    int frame = 1024;     // the senders' frame length in samples per channel
    int switch_frame = 0; // nonzero: A's sender goes back and forth between frame and this
    double latency_ms = 0;  // nonzero: the receivers' "latency" instead of "buffer"
    int sleepgrain = 0;   // Pd's -sleepgrain in ms; 0 leaves Pd's own
    double tone_gain = 0.9;  // integer formats: above 1 the tones clip
    std::string plugin_dir;
    std::string out_dir;  // patches, recordings and console logs go here
};

struct Report {
    bool ok = false;
    std::string failure;         // why not, in one line
    double seconds_received = 0;
    size_t samples_per_channel = 0;
    long frames_received = -1;    // host B's "packets"
    long frames_lost = 0;         // host B's loss reports (TCP only)
    long underflows = -1, overflows = -1;  // host B's
    long echo_underflows = -1, echo_overflows = -1;  // host A's, playing what B sent back
    size_t samples_checked = 0;   // per channel, host A -> host B
    bool exact = false;           // every checked sample as the codec gives it
    long round_trip = -1;         // samples, A -> B -> A
    std::string recording_b, recording_a;
    std::vector<std::string> errors;  // "error:" lines of either host
    std::vector<std::string> console_a, console_b;  // everything each host printed
};

Report run(const Options &options);
void print_report(const Options &options, const Report &report, FILE *out);

const char *format_name(int format);
int format_code(const std::string &name);  // 0 when unknown

// ---- pieces the end-to-end tests reuse ----

// What a sample becomes on its way through the stream in this format.
float through_codec(int format, float x);

// Finds d such that got[t][gc + c] == through_codec(ref[t + d][rc + c]) for
// every channel c and every t where both exist, and checks all of them.
// Where they part, says how: a dropout (silence, or a jump in time, with
// every sample intact) is not a sample that changed.
struct Match {
    enum class Fault {
        none,
        unaligned,  // no window of what arrived is found in what was sent
        silence,    // what arrived falls silent: the receiving host ran dry
        jump,       // what arrived goes on from another point of what was sent
        changed,    // a sample is not what the codec makes of what was sent
    };
    bool found = false;
    long offset = 0;        // d
    size_t checked = 0;     // instants compared
    Fault fault = Fault::none;
    long at = -1;           // the instant of got where they part
    long gap = 0;           // silence: its instants; jump: the change of d
    std::string mismatch;   // first difference, when found is false
};
Match align_and_verify(const Wav &ref, int ref_first, const Wav &got, int got_first, int channels,
                       int format);

// Minimal writer of Pd patch files that keeps object numbers straight.
class PatchText {
public:
    int obj(const std::string &text);
    int msg(const std::string &text);
    void connect(int from, int outlet, int to, int inlet);
    std::string str() const;

private:
    int next_ = 0;
    int y_ = 10;
    std::string body_, connects_;
};

// The per-channel test signal: a sample counter (offset by 65536 per
// channel) for float, exact for minutes; distinct tones at 0.9 of full
// scale for the integer formats.
// Adds the test signal's generators to a patch; returns one object per
// channel whose outlet 0 carries that channel.
std::vector<int> add_test_signal(PatchText &p, int format, int channels, double tone_gain = 0.9);

}  // namespace demo
