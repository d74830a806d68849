/*
 * Writes a Pd patch for each of two hosts, starts both, and steers them with text messages to the
 * receive names in those patches. Host A records what it sends beside what comes back, host B
 * records what it receives. Once the hosts have stopped, run() reads the recordings, lines them up
 * by content with align_and_verify() and puts the outcome, along with figures picked from the
 * console output, into a Report. The patches, the messages and the console patterns depend on each
 * other's exact wording, so a name changed in one place must change in the others.
 */
#include "stream_demo.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "pd_process.h"
#include "stream_format.h"

namespace demo {

using namespace std::chrono_literals;

// These words also go into the "format" messages that run() sends to the hosts, so they are more
// than display text.
const char *format_name(int format)
{
    switch (format) {
    case STREAM_FLOAT: return "float";
    case STREAM_16BIT: return "16bit";
    case STREAM_8BIT: return "8bit";
    default: return "unknown";
    }
}

// The reverse of format_name() for the three formats the demo streams. The 0 for other names works
// as an error value only while no format code is 0.
int format_code(const std::string &name)
{
    if (name == "float") return STREAM_FLOAT;
    if (name == "16bit") return STREAM_16BIT;
    if (name == "8bit") return STREAM_8BIT;
    return 0;
}

// Encodes and decodes one sample without a network, which gives the exact value a receiver should
// hold. For the integer formats this is the rounded value, so comparisons need no tolerance.
float through_codec(int format, float x)
{
    // Four bytes are enough for a float, the widest of the three formats.
    unsigned char b[4];
    stream_encode_sample(format, x, b);
    return stream_decode_sample(format, STREAM_LITTLE_ENDIAN, b);
}

// Returns the number by which connect() refers to the new box. Pd numbers boxes in the order they
// stand in the file, so obj() and msg() share one counter, and each must add exactly one line to
// body_.
int PatchText::obj(const std::string &text)
{
    body_ += "#X obj 10 " + std::to_string(y_) + " " + text + ";\n";
    y_ += 25;
    return next_++;
}

int PatchText::msg(const std::string &text)
{
    body_ += "#X msg 10 " + std::to_string(y_) + " " + text + ";\n";
    y_ += 25;
    return next_++;
}

// Connections are collected apart from the boxes, so they may be made in any order while the patch
// is being built.
void PatchText::connect(int from, int outlet, int to, int inlet)
{
    connects_ += "#X connect " + std::to_string(from) + " " + std::to_string(outlet) + " " +
                 std::to_string(to) + " " + std::to_string(inlet) + ";\n";
}

// Connections go last because Pd looks up their box numbers when it reads them: both ends must
// exist by then.
std::string PatchText::str() const
{
    return "#N canvas 0 0 600 600 12;\n" + body_ + connects_;
}

// The result is indexed by channel and holds box numbers of p, so it is of use only with that same
// patch.
std::vector<int> add_test_signal(PatchText &p, int format, int channels, double tone_gain)
{
    std::vector<int> outs;
    // rpole~ with coefficient 1 adds each input to its previous output, so a constant 1 comes out
    // as 1, 2, 3 and so on. Every sample then differs from its neighbours, and a lost or repeated
    // one shows at once. A float holds such whole numbers exactly up to 16777216.
    if (format == STREAM_FLOAT) {
        const int one = p.obj("sig~ 1");
        const int count = p.obj("rpole~ 1");
        p.connect(one, 0, count, 0);
        for (int c = 0; c < channels; c++) {
            if (c == 0) {
                outs.push_back(count);
                continue;
            }
            // Channel index 2 at count 5 carries 131072 + 5 = 131077, so swapped channels cannot
            // pass for each other.
            const int add = p.obj("+~ " + std::to_string(c * 65536));
            p.connect(count, 0, add, 0);
            outs.push_back(add);
        }
    } else {
        for (int c = 0; c < channels; c++) {
            char freq[32];
            // The added 11.7 per channel keeps the tones from being plain multiples of the first:
            // they start at 97.130, 205.960 and 314.790 Hz.
            snprintf(freq, sizeof freq, "%.3f", 97.13 * (c + 1) + 11.7 * c);
            const int osc = p.obj(std::string("osc~ ") + freq);
            char g[32];
            snprintf(g, sizeof g, "%g", tone_gain);
            const int gain = p.obj(std::string("*~ ") + g);
            p.connect(osc, 0, gain, 0);
            outs.push_back(gain);
        }
    }
    return outs;
}

// Works in two steps: it finds the shift between the recordings from one short window, then
// compares every instant they share at that shift. ref_first and got_first pick the first channel
// in each file, so both may be the same recording.
Match align_and_verify(const Wav &ref, int ref_first, const Wav &got, int got_first, int channels,
                       int format)
{
    Match m;
    const size_t n_ref = ref.frames(), n_got = got.frames();
    // The minimum also keeps the anchor window inside got: with 2048 frames it covers 1024 to
    // 1535.
    if (n_ref < 2048 || n_got < 2048) {
        m.mismatch = "recordings too short to compare";
        return m;
    }
    auto same = [&](size_t tg, size_t tr) {
        for (int c = 0; c < channels; c++) {
            const float want = through_codec(format, ref.at(tr, ref_first + c));
            const float have = got.at(tg, got_first + c);
            // Compares bit patterns, not values: 0 and -0 count as different, and a NaN can equal
            // itself.
            if (std::memcmp(&want, &have, 4) != 0) return false;
        }
        return true;
    };
    // Anchor: a window from the middle of what arrived, looked up in what was sent.
    const size_t anchor = n_got / 2, window = 512;
    long offset = 0;
    bool anchored = false;
    // Tries each position in ref from the start and takes the first full match. Most positions
    // fail on their first sample, which keeps the search cheap.
    for (size_t tr = 0; tr + window <= n_ref && !anchored; tr++) {
        size_t k = 0;
        while (k < window && same(anchor + k, tr + k)) k++;
        if (k == window) {
            offset = static_cast<long>(tr) - static_cast<long>(anchor);
            anchored = true;
        }
    }
    if (!anchored) {
        m.mismatch = "no stretch of what arrived matches what was sent";
        return m;
    }
    m.offset = offset;
    // Limits t to instants present in both files. With 48000 frames each and an offset of -1000, t
    // runs from 1000 to 47999, since got[1000] pairs with ref[0].
    const long first = std::max(0L, -offset);
    const long last = std::min(static_cast<long>(n_got), static_cast<long>(n_ref) - offset);
    for (long t = first; t < last; t++) {
        if (!same(static_cast<size_t>(t), static_cast<size_t>(t + offset))) {
            // same() tells only that the instant differs; this finds the first channel to blame,
            // for the message.
            for (int c = 0; c < channels; c++) {
                const float want = through_codec(format, ref.at(static_cast<size_t>(t + offset), ref_first + c));
                const float have = got.at(static_cast<size_t>(t), got_first + c);
                if (std::memcmp(&want, &have, 4) != 0) {
                    char buf[160];
                    snprintf(buf, sizeof buf, "sample %ld of channel %d: expected %.9g, got %.9g", t,
                             c + 1, want, have);
                    m.mismatch = buf;
                    break;
                }
            }
            // On a difference, checked counts the instants that agreed before it, and found stays
            // false although offset is set.
            m.checked = static_cast<size_t>(t - first);
            return m;
        }
    }
    m.found = true;
    m.checked = static_cast<size_t>(last - first);
    return m;
}

namespace {

// Host A (source) generates the signal and records it next to the echo; host B wires its input to
// its output and records what it got. The boxes are made before the connections that use their
// numbers.
std::string host_patch(const Options &o, char host, int listen_port, bool source)
{
    const std::string n = std::to_string(o.channels);
    const std::string udp = o.udp ? " 1" : "";
    const std::string pre(1, host);
    PatchText p;
    // 64 is Pd's own block size, so block~ is needed only for other sizes.
    if (o.blocksize != 64) p.obj("block~ " + std::to_string(o.blocksize));
    const int out = p.obj("lanout~ " + n + udp);
    const int in = p.obj("lanin~ " + std::to_string(listen_port) + " " + n + udp);
    // A's file holds the sent channels first and the returned ones after them. run() relies on
    // this when it compares channel 0 onward with channel o.channels onward.
    const int rec = p.obj("writesf~ " + std::to_string(source ? 2 * o.channels : o.channels));
    std::vector<int> sig;
    if (source) sig = add_test_signal(p, o.format, o.channels, o.tone_gain);
    for (int c = 0; c < o.channels; c++) {
        if (source) {
            p.connect(sig[static_cast<size_t>(c)], 0, out, c);
            p.connect(sig[static_cast<size_t>(c)], 0, rec, c);
            p.connect(in, c, rec, o.channels + c);
        } else {
            p.connect(in, c, out, c);  // straight back to where it came from
            p.connect(in, c, rec, c);
        }
    }
    // These receive names, such as "a-out" or "b-rec", are where run() addresses its messages.
    const int r_out = p.obj("r " + pre + "-out"), r_in = p.obj("r " + pre + "-in"),
              r_rec = p.obj("r " + pre + "-rec");
    p.connect(r_out, 0, out, 0);
    p.connect(r_in, 0, in, 0);
    p.connect(r_rec, 0, rec, 0);
    // Pd puts the print name before each line, which is how run() can wait for "a-out-info:
    // ipaddr".
    const int p_out = p.obj("print " + pre + "-out-info"), p_in = p.obj("print " + pre + "-in-info");
    p.connect(out, 1, p_out, 0);
    // The info outlet follows the signal outlets, and over TCP one more outlet lies between them:
    // with 8 channels it is outlet 8 for UDP and 9 for TCP.
    p.connect(in, o.udp ? o.channels : o.channels + 1, p_in, 0);
    return p.str();
}

// Adds up the first capture group, counting one match per line at most. The pattern must capture a
// number there, or std::stol throws.
long sum_matches(const std::vector<std::string> &lines, const std::regex &re)
{
    long total = 0;
    std::smatch m;
    for (const auto &l : lines)
        if (std::regex_search(l, m, re)) total += std::stol(m[1]);
    return total;
}

// Searches from the end, so the newest report wins over earlier ones.
bool last_match(const std::vector<std::string> &lines, const std::regex &re, std::smatch *m,
                std::string *keep)
{
    // A smatch points into the string it was matched on. The line is therefore copied to *keep,
    // which the caller must leave unchanged while it reads *m.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        *keep = *it;
        if (std::regex_search(*keep, *m, re)) return true;
    }
    return false;
}

void save_console(const pdtest::PdProcess &pd, const std::string &path)
{
    std::ofstream(path) << pd.console();
}

}  // namespace

// A failure to start, connect or record returns early with failure set and ok still false. After
// that, the order of messages and pauses matters: format before connect, buffer before recording,
// and statistics before the hosts stop.
Report run(const Options &o)
{
    Report r;
    namespace fs = std::filesystem;
    fs::create_directories(o.out_dir);
    const std::string dir = fs::absolute(o.out_dir).string();
    const bool tcp = !o.udp;
    const int port_a = pdtest::free_port(o.udp), port_b = pdtest::free_port(o.udp);
    std::ofstream(dir + "/host-a.pd") << host_patch(o, 'a', port_a, true);
    std::ofstream(dir + "/host-b.pd") << host_patch(o, 'b', port_b, false);
    r.recording_a = dir + "/host-a-sent-and-echo.wav";
    r.recording_b = dir + "/host-b-received.wav";
    // Recordings of an earlier run must go, or they could be taken for this run's if a host writes
    // none.
    fs::remove(r.recording_a);
    fs::remove(r.recording_b);

    std::vector<std::string> args = {"-r", std::to_string(o.sample_rate)};
    if (o.sleepgrain > 0) {
        args.push_back("-sleepgrain");
        args.push_back(std::to_string(o.sleepgrain));
    }
    pdtest::PdProcess b({.search_paths = {o.plugin_dir}, .patches = {dir + "/host-b.pd"}, .extra_args = args});
    if (!b.start()) {
        r.failure = "host B (the receiver) did not start: " + b.console();
        return r;
    }
    pdtest::PdProcess a({.search_paths = {o.plugin_dir}, .patches = {dir + "/host-a.pd"}, .extra_args = args});
    if (!a.start()) {
        r.failure = "host A (the sender) did not start: " + a.console();
        return r;
    }
    const std::string fmt = format_name(o.format);
    // The consoles are saved after both hosts have stopped, so the logs include what they print on
    // the way out.
    auto finish = [&]() {
        a.stop();
        b.stop();
        save_console(a, dir + "/host-a-console.txt");
        save_console(b, dir + "/host-b-console.txt");
    };

    // A new format takes effect at the next frame boundary: let one pass
    // before connecting, so that no frame goes out in the old one.
    // The frame length first: over UDP a format may fit a datagram only
    // in shorter frames.
    const std::string frame = o.frame != 1024 ? "frame " + std::to_string(o.frame) + "; " : "";
    // Each part names its receiver again, because a semicolon ends a Pd message: "pd dsp 1; b-out
    // frame 256; b-out format 16bit;".
    b.send("pd dsp 1; " + (frame.empty() ? "" : "b-out " + frame) + "b-out format " + fmt + ";");
    a.send("pd dsp 1; " + (frame.empty() ? "" : "a-out " + frame) + "a-out format " + fmt + ";");
    // Two frames of 1024 at 48000 Hz last 42 ms after rounding down, so this waits 92 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(2 * 1024 * 1000 / o.sample_rate) + 50));
    b.send("b-out connect localhost " + std::to_string(port_a) + ";");
    a.send("a-out connect localhost " + std::to_string(port_b) + ";");
    if (!a.wait_for("lanout~: connected host localhost on port " + std::to_string(port_b), 10s) ||
        !b.wait_for("lanout~: connected host localhost on port " + std::to_string(port_a), 10s)) {
        finish();
        r.failure = "the hosts did not connect (see " + dir + "/host-*-console.txt)";
        return r;
    }
    if (tcp) std::this_thread::sleep_for(100ms);  // let both accepts (which reset the ring) happen
    // Latency wins when both are given. Both receivers get the same setting, which print_report()
    // needs to halve the round trip.
    if (o.buffer != 0 || o.latency_ms != 0) {
        char msg[64];
        if (o.latency_ms != 0)
            snprintf(msg, sizeof msg, "latency %g;", o.latency_ms);
        else
            snprintf(msg, sizeof msg, "buffer %g;", o.buffer);
        a.send(std::string("a-in ") + msg);
        b.send(std::string("b-in ") + msg);
    }
    // Recording starts once both rings have filled and play.
    std::this_thread::sleep_for(std::chrono::milliseconds(
        static_cast<long>(2 * 16.0 * 1024 * 1000 / o.sample_rate) + 300));
    // Opening a file can hold a host up for a moment: done before the
    // recording starts, so that short buffers do not run dry for it.
    a.send("a-rec open -bytes 4 " + r.recording_a + ";");
    // "-bytes 4" makes writesf~ store 32-bit floats, the only samples read_wav() takes.
    b.send("b-rec open -bytes 4 " + r.recording_b + ";");
    std::this_thread::sleep_for(300ms);
    // The two recordings need not begin at the same sample; align_and_verify() works out the
    // shift.
    a.send("a-rec start;");
    b.send("b-rec start;");
    if (o.switch_frame == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(o.seconds * 1000)));
    } else {
        // A's frames change length every 250 ms, at A's next frame boundary.
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<long>(o.seconds * 1000));
        // Odd rounds set switch_frame and even ones go back to frame, so the first change comes
        // after 250 ms.
        for (int k = 1; std::chrono::steady_clock::now() < end; k++) {
            std::this_thread::sleep_for(250ms);
            a.send("a-out frame " + std::to_string(k % 2 ? o.switch_frame : o.frame) + ";");
        }
    }
    // Asks for the figures while the stream still runs; the patterns further down pick them out of
    // the console.
    b.send("b-in print; b-in bang;");
    a.send("a-out bang;");
    const bool printed = b.wait_for("lanin~: channels = ", 5s);
    a.wait_for("a-out-info: ipaddr", 2s);
    a.send("a-rec stop;");
    b.send("b-rec stop;");
    std::this_thread::sleep_for(300ms);
    // What the hosts say while they shut down (a peer going away) is not news.
    const size_t streamed_a = a.lines().size(), streamed_b = b.lines().size();
    // Both hosts are stopped before their recordings are read.
    finish();

    const auto lines_b = b.lines();
    r.console_a = a.lines();
    r.console_b = lines_b;
    r.frames_lost = sum_matches(lines_b, std::regex("lanin~: we lost (-?\\d+) frames"));
    std::smatch m;
    std::string keep;
    // Without a match the fields keep their -1, and print_report() leaves those lines out.
    if (printed && last_match(lines_b, std::regex("packets = (\\d+)"), &m, &keep)) r.frames_received = std::stol(m[1]);
    if (printed && last_match(lines_b, std::regex("(\\d+) underflows, (\\d+) overflows"), &m, &keep)) {
        r.underflows = std::stol(m[1]);
        r.overflows = std::stol(m[2]);
    }

    Wav wa, wb;
    std::string err;
    if (!read_wav(r.recording_a, &wa, &err) || !read_wav(r.recording_b, &wb, &err)) {
        r.failure = "no recording: " + err;
        return r;
    }
    r.samples_per_channel = wb.frames();
    r.seconds_received = static_cast<double>(wb.frames()) / o.sample_rate;

    const Match to_b = align_and_verify(wa, 0, wb, 0, o.channels, o.format);
    r.samples_checked = to_b.checked;
    r.exact = to_b.found;
    // Both halves come from A's single recording and so share one clock, which makes the shift a
    // true round trip. A sample sent at 1000 and back at 9000 gives offset -8000, hence the minus
    // sign. The echo went through the codec twice but is compared with one pass, so encoding a
    // decoded sample again must not change it.
    const Match back = align_and_verify(wa, 0, wa, o.channels, o.channels, o.format);
    if (back.found) r.round_trip = -back.offset;

    // Only lines printed before the shutdown count. rfind() with position 0 tests whether the line
    // begins with "error:".
    for (const auto *lines : {&r.console_a, &r.console_b}) {
        const size_t streamed = lines == &r.console_a ? streamed_a : streamed_b;
        for (size_t i = 0; i < streamed && i < lines->size(); i++)
            if ((*lines)[i].rfind("error:", 0) == 0)
                r.errors.push_back((lines == &r.console_a ? "host A: " : "host B: ") + (*lines)[i]);
    }
    std::string send_failure;
    for (const auto *lines : {&r.console_a, &r.console_b}) {
        const size_t streamed = lines == &r.console_a ? streamed_a : streamed_b;
        for (size_t i = 0; i < streamed && i < lines->size(); i++)
            if (send_failure.empty() && (*lines)[i].find("lanout~: send") != std::string::npos)
                send_failure = std::string(lines == &r.console_a ? "host A" : "host B") +
                               " could not send (" + (*lines)[i] + ")";
    }
    // Only the first reason that applies is reported, so a likely cause such as a failed send
    // comes before its effects. The length check asks for half of the requested time: 120000
    // samples for 5 s at 48000 Hz.
    if (!send_failure.empty()) r.failure = send_failure;
    else if (!to_b.found) r.failure = "audio from host A to host B differs: " + to_b.mismatch;
    else if (!back.found) r.failure = "audio sent back from host B to host A differs: " + back.mismatch;
    else if (r.samples_checked < static_cast<size_t>(o.seconds * o.sample_rate / 2))
        r.failure = "only " + std::to_string(r.samples_checked) + " samples per channel arrived";
    else if (r.frames_lost != 0) r.failure = "host B reported lost frames";
    else if (!r.errors.empty()) r.failure = "a host reported an error: " + r.errors.front();
    r.ok = r.failure.empty();
    return r;
}

void print_report(const Options &o, const Report &r, FILE *out)
{
    const double ms_per_sample = 1000.0 / o.sample_rate;
    fprintf(out, "two Pd hosts on 127.0.0.1: A streams to B, B streams it straight back\n");
    fprintf(out, "  transport      %s\n", o.udp ? "UDP" : "TCP");
    fprintf(out, "  format         %s\n", format_name(o.format));
    fprintf(out, "  channels       %d\n", o.channels);
    fprintf(out, "  frames of      %d samples per channel\n", o.frame);
    fprintf(out, "  received       %.2f s at B (%zu samples per channel, %d Hz)\n", r.seconds_received,
            r.samples_per_channel, o.sample_rate);
    if (r.frames_received >= 0)
        fprintf(out, "  frames         %ld received by B since its ring last started\n", r.frames_received);
    if (o.udp)
        fprintf(out, "  frames lost    not detected over UDP\n");
    else
        fprintf(out, "  frames lost    %ld\n", r.frames_lost);
    if (r.underflows >= 0) fprintf(out, "  underflows     %ld, overflows %ld\n", r.underflows, r.overflows);
    if (o.format == STREAM_FLOAT)
        fprintf(out, "  bit-exact      %s (%zu samples per channel compared)\n", r.exact ? "yes" : "NO", r.samples_checked);
    else
        fprintf(out, "  as encoded     %s: every sample is the %s encoding of what A sent (%zu per channel compared)\n",
                r.exact ? "yes" : "NO", format_name(o.format), r.samples_checked);
    if (r.round_trip >= 0) {
        // Repeats the receivers' choice of ring length in frames. A latency of 50 ms is 2400
        // samples, or 2.34 frames of 1024, rounded up to 3. A buffer of 0.5 gives 8 frames, and 1
        // gives 16, cut to 15.
        const int frames =
            o.latency_ms != 0 ? static_cast<int>(std::ceil(o.latency_ms * o.sample_rate / 1000.0 / o.frame))
            : o.buffer == 0   ? 3
                              : std::clamp(static_cast<int>(16 * std::clamp(o.buffer, 0.0, 1.0)), 1, 15);
        // One way is taken as half the round trip: 8000 samples make 4000, or 83.3 ms at 48000 Hz.
        fprintf(out, "  latency        %.1f samples = %.1f ms one way (round trip %ld samples); the ring alone holds %d x %d = %d\n",
                r.round_trip / 2.0, r.round_trip / 2.0 * ms_per_sample, r.round_trip, frames, o.frame,
                frames * o.frame);
    }
    fprintf(out, "  recordings     %s (what B played)\n", r.recording_b.c_str());
    fprintf(out, "                 %s (A: sent, then what came back)\n", r.recording_a.c_str());
    if (r.ok)
        fprintf(out, "RESULT: audio arrived intact\n");
    else
        fprintf(out, "RESULT: FAILED: %s\n", r.failure.c_str());
}

}  // namespace demo
