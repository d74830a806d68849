/*
 * Runs two Pd processes that stream to each other, then judges the stream from the recordings they
 * leave. run() writes one patch per host, starts both, steers them with messages to named
 * receivers, and stops them before it collects their console lines and WAV files.
 * align_and_verify() then finds the time shift between what was sent and what arrived, and
 * compares bit patterns from there. The order in run() matters: format before connection,
 * connection before buffer size, full rings before recording. print_report() only formats the
 * finished Report.
 */
#include "stream_demo.h"

#include <unistd.h>

#include <algorithm>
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

using namespace lanaudio;

namespace demo {

using namespace std::chrono_literals;

const char *format_name(int format)
{
    switch (format) {
    case STREAM_FLOAT: return "float";
    case STREAM_16BIT: return "16bit";
    case STREAM_8BIT: return "8bit";
    default: return "unknown";
    }
}

// Accepts the three names that format_name() gives for known codes; its "unknown" comes back as 0.
int format_code(const std::string &name)
{
    if (name == "float") return STREAM_FLOAT;
    if (name == "16bit") return STREAM_16BIT;
    if (name == "8bit") return STREAM_8BIT;
    return 0;
}

// Encodes and decodes one sample, so that a comparison expects the rounding or clipping the format
// itself causes. The decoder is told little-endian, so the encoder must have written that order.
// Four bytes are enough for the widest format here, a 32-bit float.
float through_codec(int format, float x)
{
    unsigned char b[4];
    stream_encode_sample(format, x, b);
    return stream_decode_sample(format, STREAM_LITTLE_ENDIAN, b);
}

// Pd numbers the objects of a canvas from 0 in the order they stand in the file. The returned
// number is right only because obj() and msg() share one counter and each adds exactly one record
// to body_.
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

// Connections are collected apart from the objects because Pd resolves them by number while
// loading, so both ends must exist by then. str() puts them last, which lets callers mix connect()
// and obj() freely.
void PatchText::connect(int from, int outlet, int to, int inlet)
{
    connects_ += "#X connect " + std::to_string(from) + " " + std::to_string(outlet) + " " +
                 std::to_string(to) + " " + std::to_string(inlet) + ";\n";
}

std::string PatchText::str() const
{
    return "#N canvas 0 0 600 600 12;\n" + body_ + connects_;
}

std::vector<int> add_test_signal(PatchText &p, int format, int channels, double tone_gain)
{
    std::vector<int> outs;
    if (format == STREAM_FLOAT) {
        // rpole~ with coefficient 1 adds its input to its previous output, so a constant 1 gives
        // 1, 2, 3 and so on. A 32-bit float holds whole numbers exactly up to 16777216, about 349
        // seconds at 48000 Hz for the first channel.
        const int one = p.obj("sig~ 1");
        const int count = p.obj("rpole~ 1");
        p.connect(one, 0, count, 0);
        for (int c = 0; c < channels; c++) {
            if (c == 0) {
                outs.push_back(count);
                continue;
            }
            const int add = p.obj("+~ " + std::to_string(c * 65536));
            p.connect(count, 0, add, 0);
            outs.push_back(add);
        }
    } else {
        for (int c = 0; c < channels; c++) {
            char freq[32];
            // Gives 97.13, 205.96 and 314.79 Hz for the first three channels. The 11.7 Hz step
            // keeps the higher tones from being plain multiples of the first.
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

namespace {

// What arrived against what was sent, instant by instant.
struct Comparison {
    // Both recordings are held by reference and must outlive this object. ref_first and got_first
    // name the first of `channels` adjacent channels, so one WAV can serve as both sides.
    const Wav &ref;
    int ref_first;
    const Wav &got;
    int got_first, channels, format;

    long sent() const { return static_cast<long>(ref.frames()); }
    long arrived() const { return static_cast<long>(got.frames()); }
    bool same(long tg, long tr) const
    {
        // Callers may pass a tr outside what was sent and get a mismatch, but tg is not checked
        // and must lie within what arrived.
        if (tr < 0 || tr >= sent()) return false;
        for (int c = 0; c < channels; c++) {
            const float want = through_codec(format, ref.at(static_cast<size_t>(tr), ref_first + c));
            const float have = got.at(static_cast<size_t>(tg), got_first + c);
            // Bits are compared, not values: 0.0 and -0.0 count as different, and a NaN equals an
            // identical NaN.
            if (std::memcmp(&want, &have, 4) != 0) return false;
        }
        return true;
    }
    bool silent(long tg) const
    {
        for (int c = 0; c < channels; c++)
            if (got.at(static_cast<size_t>(tg), got_first + c) != 0.0f) return false;
        return true;
    }
    // Where the stretch of what arrived that matches at d, and holds tg,
    // begins.
    long stretch_start(long tg, long d) const
    {
        // d is the sent instant minus the arrived one, so tg + d must not fall below 0. With d =
        // -300, the walk back stops at instant 300, which matches sent instant 0.
        const long first = std::max(0L, -d);
        while (tg > first && same(tg - 1, tg - 1 + d)) tg--;
        return tg;
    }
    // The d at which `window` instants of what arrived from tg match what
    // was sent, if any.
    bool find(long tg, long window, long *d) const
    {
        // Tries the sent positions in order and takes the earliest match. The inner loop leaves at
        // the first difference, which keeps the scan affordable. The caller must ensure that tg +
        // window stays within what arrived; *d is written only on success.
        for (long tr = 0; tr + window <= sent(); tr++) {
            long k = 0;
            while (k < window && same(tg + k, tr + k)) k++;
            if (k == window) {
                *d = tr - tg;
                return true;
            }
        }
        return false;
    }
};

// Instants that must match in a row before an offset is believed, about 10.7 ms at 48000 Hz.
constexpr long WINDOW = 512;

// Why what arrived stops matching at instant t (at offset m->offset): a
// silence or a jump leaves every sample intact, and says so, since a host
// that does not run in time makes them, not the codec or the stream.
void describe(const Comparison &cmp, long t, Match *m)
{
    const long n = cmp.arrived();
    // The rate only turns samples into milliseconds for the message; the fallback avoids dividing
    // by zero when the WAV gives none.
    const double rate = cmp.got.sample_rate > 0 ? cmp.got.sample_rate : 48000;
    char buf[320];
    m->at = t;
    if (cmp.silent(t)) {
        // Ends at the first instant where some channel is nonzero, or at n when the silence lasts
        // to the end of the recording.
        long end = t;
        while (end < n && cmp.silent(end)) end++;
        m->fault = Match::Fault::silence;
        m->gap = end - t;
        int len = snprintf(buf, sizeof buf,
                           "silence of %ld samples (%.1f ms) from sample %ld where what was sent "
                           "should play: the receiving host ran dry (a dropout; the samples "
                           "themselves are intact)",
                           m->gap, 1000.0 * static_cast<double>(m->gap) / rate, t);
        long d = 0;
        const long window = std::min(WINDOW, n - end);
        // Fewer than 64 remaining instants are too few to trust a new offset, so the message then
        // stops at the silence. snprintf returns the length it wanted to write, so len must be
        // checked before it is used to place and size the second write.
        if (window >= 64 && cmp.find(end, window, &d) && len > 0 && len < static_cast<int>(sizeof buf)) {
            // If 256 silent samples were inserted and nothing was lost, the offset goes from -1000
            // to -1256 and later is 256. Zero means the stream kept its timing through the
            // silence.
            const long later = m->offset - d;  // got[t] = ref[t + offset]
            snprintf(buf + len, sizeof buf - static_cast<size_t>(len),
                     ", then it plays on %ld samples %s than before", later < 0 ? -later : later,
                     later < 0 ? "earlier" : "later");
        }
        m->mismatch = buf;
        return;
    }
    // Not silent, so look for the same audio at another offset. Going from -1000 to 24 gives a gap
    // of +1024, sent samples that were skipped; a negative gap means some were played again.
    long d = 0;
    const long window = std::min(WINDOW, n - t);
    if (window >= 64 && cmp.find(t, window, &d)) {
        m->fault = Match::Fault::jump;
        m->gap = d - m->offset;
        snprintf(buf, sizeof buf,
                 "what arrived jumps by %+ld samples at sample %ld (frames %s; the samples "
                 "themselves are intact)",
                 m->gap, t, m->gap > 0 ? "dropped" : "played twice");
        m->mismatch = buf;
        return;
    }
    // Neither silence nor a shift explains it, so the first channel that differs is reported,
    // counted from 1. The caller found the mismatch inside the overlap, so both reads are in
    // range. Nine significant digits tell any two different floats apart.
    m->fault = Match::Fault::changed;
    for (int c = 0; c < cmp.channels; c++) {
        const float want = through_codec(cmp.format, cmp.ref.at(static_cast<size_t>(t + m->offset), cmp.ref_first + c));
        const float have = cmp.got.at(static_cast<size_t>(t), cmp.got_first + c);
        if (std::memcmp(&want, &have, 4) != 0) {
            snprintf(buf, sizeof buf, "sample %ld of channel %d: expected %.9g, got %.9g", t, c + 1, want,
                     have);
            m->mismatch = buf;
            return;
        }
    }
}

}  // namespace

Match align_and_verify(const Wav &ref, int ref_first, const Wav &got, int got_first, int channels,
                       int format)
{
    Match m;
    const Comparison cmp{ref, ref_first, got, got_first, channels, format};
    const long n_ref = cmp.sent(), n_got = cmp.arrived();
    // The minimum leaves room for a full window at each anchor position tried below.
    if (n_ref < 2048 || n_got < 2048) {
        m.fault = Match::Fault::unaligned;
        m.mismatch = "recordings too short to compare";
        return m;
    }
    // Anchor: a window from the middle of what arrived, looked up in what
    // was sent; where a dropout covers the middle, one from elsewhere.
    static constexpr int EIGHTHS[] = {4, 2, 6, 1, 3, 5, 7};
    bool anchored = false;
    long anchor = 0, d = 0;
    for (int e : EIGHTHS) {
        // The clamp keeps the window inside the recording: with 2048 instants, 7/8 gives 1792,
        // which is pulled back to 1536.
        anchor = std::min(n_got * e / 8, n_got - WINDOW);
        // Only the first instant is tested here. A window that runs into a dropout further on
        // normally fails in find(), and the next position is tried.
        if (cmp.silent(anchor)) continue;
        if ((anchored = cmp.find(anchor, WINDOW, &d))) break;
    }
    if (!anchored) {
        m.fault = Match::Fault::unaligned;
        m.mismatch = "no stretch of what arrived matches what was sent";
        return m;
    }
    // Back to the earliest stretch that matches, over silences and jumps,
    // so that what is checked starts where what arrived starts and the first
    // dropout is the one told.
    long start = cmp.stretch_start(anchor, d);
    // Each pass steps back over any silence and looks up the window that ends there. Without
    // silence, before equals start, which covers a plain jump. A success moves start back by at
    // least WINDOW, so the loop ends; a failed find() leaves d untouched, so d still belongs to
    // start.
    while (start > std::max(0L, -d)) {
        long before = start;
        while (before > 0 && cmp.silent(before - 1)) before--;
        if (before < WINDOW || !cmp.find(before - WINDOW, WINDOW, &d)) break;
        start = cmp.stretch_start(before - WINDOW, d);
    }
    m.offset = d;
    // Only instants present in both recordings are compared. With an offset of -300 and 10000
    // instants on each side, that is 300 up to but not including 10000. Beginning here and not at
    // start means that an earlier part that could not be aligned is reported as well.
    const long first = std::max(0L, -m.offset);
    const long last = std::min(n_got, n_ref - m.offset);
    for (long t = first; t < last; t++) {
        if (!cmp.same(t, t + m.offset)) {
            describe(cmp, t, &m);
            // Counts the instants that matched before the break, not the length of the overlap.
            m.checked = static_cast<size_t>(t - first);
            return m;
        }
    }
    m.found = true;
    m.checked = static_cast<size_t>(last - first);
    return m;
}

namespace {

// Builds the patch of either host. The source plays the test signal into lanout~ and records it
// beside what lanin~ returns; the other host wires lanin~ to lanout~ and records what it receives.
std::string host_patch(const Options &o, char host, int listen_port, bool source)
{
    const std::string n = std::to_string(o.channels);
    const std::string udp = o.udp ? " 1" : "";
    const std::string pre(1, host);
    PatchText p;
    // 64 is Pd's default block size, so block~ is needed only for others. When present it takes
    // object number 0, which is why the code below uses the numbers obj() returns.
    if (o.blocksize != 64) p.obj("block~ " + std::to_string(o.blocksize));
    const int out = p.obj("lanout~ " + n + udp);
    const int in = p.obj("lanin~ " + std::to_string(listen_port) + " " + n + udp);
    // The source records 2N channels in one file: N sent, then N returned. Sharing one writesf~
    // puts both on the same clock, so the offset between the halves is the round trip.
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
    // These names are the targets of the messages run() sends, such as "a-out connect" or "b-rec
    // start"; renaming one here means changing it there.
    const int r_out = p.obj("r " + pre + "-out"), r_in = p.obj("r " + pre + "-in"),
              r_rec = p.obj("r " + pre + "-rec");
    p.connect(r_out, 0, out, 0);
    p.connect(r_in, 0, in, 0);
    p.connect(r_rec, 0, rec, 0);
    const int p_out = p.obj("print " + pre + "-out-info"), p_in = p.obj("print " + pre + "-in-info");
    p.connect(out, 1, p_out, 0);
    // The info outlet of lanin~ follows the signal outlets directly over UDP and sits one further
    // over TCP: with 2 channels, outlet 2 or outlet 3.
    p.connect(in, o.udp ? o.channels : o.channels + 1, p_in, 0);
    return p.str();
}

// Adds up capture group 1, at most one match per line. The group must hold a decimal integer,
// because std::stol throws on anything else.
long sum_matches(const std::vector<std::string> &lines, const std::regex &re)
{
    long total = 0;
    std::smatch m;
    for (const auto &l : lines)
        if (std::regex_search(l, m, re)) total += std::stol(m[1]);
    return total;
}

// Searches from the end, so the latest report wins. The match refers into the searched string, so
// the line is copied to *keep, which must stay alive and unchanged while *m is read.
bool last_match(const std::vector<std::string> &lines, const std::regex &re, std::smatch *m,
                std::string *keep)
{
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

Report run(const Options &o)
{
    Report r;
    namespace fs = std::filesystem;
    fs::create_directories(o.out_dir);
    const std::string dir = fs::absolute(o.out_dir).string();
    const bool tcp = !o.udp;
    // Both ports are chosen before either host starts, since each patch holds its own listening
    // port and each connect message needs the other's.
    const int port_a = pdtest::free_port(o.udp), port_b = pdtest::free_port(o.udp);
    std::ofstream(dir + "/host-a.pd") << host_patch(o, 'a', port_a, true);
    std::ofstream(dir + "/host-b.pd") << host_patch(o, 'b', port_b, false);
    r.recording_a = dir + "/host-a-sent-and-echo.wav";
    r.recording_b = dir + "/host-b-received.wav";
    // Old recordings are deleted so that a run which records nothing is not judged by the files of
    // an earlier one.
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
    // Shared by the failed connection and the normal end, so the console logs are saved in both
    // cases.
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
    b.send("pd dsp 1; " + (frame.empty() ? "" : "b-out " + frame) + "b-out format " + fmt + ";");
    a.send("pd dsp 1; " + (frame.empty() ? "" : "a-out " + frame) + "a-out format " + fmt + ";");
    // Waits for two frames of 1024 samples plus a margin: at 48000 Hz, 42 + 50 = 92 ms.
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
    // Latency takes precedence when both are set; when both are 0, the receivers keep their own
    // default.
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
    // Four bytes per sample makes writesf~ store 32-bit floats, so the recording adds no rounding
    // of its own; the bit comparison depends on that.
    b.send("b-rec open -bytes 4 " + r.recording_b + ";");
    std::this_thread::sleep_for(300ms);
    // The two hosts need not start at the same instant, because align_and_verify() finds the
    // offset between the recordings.
    a.send("a-rec start;");
    b.send("b-rec start;");
    if (o.switch_frame == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(o.seconds * 1000)));
    } else {
        // A's frames change length every 250 ms, at A's next frame boundary.
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<long>(o.seconds * 1000));
        for (int k = 1; std::chrono::steady_clock::now() < end; k++) {
            std::this_thread::sleep_for(250ms);
            // Odd rounds select switch_frame and even rounds go back to frame. The end time is
            // checked before each sleep, so the loop can overrun it by up to about 250 ms.
            a.send("a-out frame " + std::to_string(k % 2 ? o.switch_frame : o.frame) + ";");
        }
    }
    b.send("b-in print; b-in bang;");
    a.send("a-out bang; a-in print;");
    // The counters are parsed below only if this report was seen; otherwise they stay -1 and
    // print_report() leaves them out.
    const bool printed = b.wait_for("lanin~: channels = ", 5s);
    a.wait_for("a-out-info: ipaddr", 2s);
    const bool printed_a = a.wait_for("lanin~: channels = ", 2s);
    a.send("a-rec stop;");
    b.send("b-rec stop;");
    std::this_thread::sleep_for(300ms);
    // What the hosts say while they shut down (a peer going away) is not news.
    const size_t streamed_a = a.lines().size(), streamed_b = b.lines().size();
    finish();

    const auto lines_b = b.lines();
    r.console_a = a.lines();
    r.console_b = lines_b;
    r.frames_lost = sum_matches(lines_b, std::regex("lanin~: we lost (-?\\d+) frames"));
    std::smatch m;
    std::string keep;
    if (printed && last_match(lines_b, std::regex("packets = (\\d+)"), &m, &keep)) r.frames_received = std::stol(m[1]);
    const std::regex counts("(\\d+) underflows, (\\d+) overflows");
    if (printed && last_match(lines_b, counts, &m, &keep)) {
        r.underflows = std::stol(m[1]);
        r.overflows = std::stol(m[2]);
    }
    if (printed_a && last_match(r.console_a, counts, &m, &keep)) {
        r.echo_underflows = std::stol(m[1]);
        r.echo_overflows = std::stol(m[2]);
    }

    Wav wa, wb;
    std::string err;
    if (!read_wav(r.recording_a, &wa, &err) || !read_wav(r.recording_b, &wb, &err)) {
        r.failure = "no recording: " + err;
        return r;
    }
    r.samples_per_channel = wb.frames();
    r.seconds_received = static_cast<double>(wb.frames()) / o.sample_rate;

    // The first channels of A's file hold what was sent, B's file what arrived.
    const Match to_b = align_and_verify(wa, 0, wb, 0, o.channels, o.format);
    r.samples_checked = to_b.checked;
    r.exact = to_b.found;
    // A's file is compared with itself, sent half against returned half. The echo has been through
    // the codec twice but is compared with a single pass, so coding an already coded sample must
    // leave it unchanged.
    const Match back = align_and_verify(wa, 0, wa, o.channels, o.channels, o.format);
    // The echo comes later than the original, so its offset is negative: -6272 becomes a round
    // trip of 6272 samples.
    if (back.found) r.round_trip = -back.offset;

    for (const auto *lines : {&r.console_a, &r.console_b}) {
        // Only lines printed before the shutdown count, so messages about the peer going away do
        // not fail the run.
        const size_t streamed = lines == &r.console_a ? streamed_a : streamed_b;
        for (size_t i = 0; i < streamed && i < lines->size(); i++)
            if ((*lines)[i].rfind("error:", 0) == 0)
                r.errors.push_back((lines == &r.console_a ? "host A: " : "host B: ") + (*lines)[i]);
    }
    // Keeps the first send failure, looking through host A's lines before host B's.
    std::string send_failure;
    for (const auto *lines : {&r.console_a, &r.console_b}) {
        const size_t streamed = lines == &r.console_a ? streamed_a : streamed_b;
        for (size_t i = 0; i < streamed && i < lines->size(); i++)
            if (send_failure.empty() && (*lines)[i].find("lanout~: send") != std::string::npos)
                send_failure = std::string(lines == &r.console_a ? "host A" : "host B") +
                               " could not send (" + (*lines)[i] + ")";
    }
    // The first matching reason wins, and a failed send comes first because it can explain the
    // differences tested after it. At least half of the requested time must have been compared:
    // 120000 samples for 5 seconds at 48000 Hz. Underflow and overflow counts do not fail a run by
    // themselves.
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
    if (r.echo_underflows >= 0)
        fprintf(out, "  echo at A      underflow count %ld, overflow count %ld (host A's lanin~)\n",
                r.echo_underflows, r.echo_overflows);
    // For the integer formats, a match means equal to the encoded value, not to the original
    // sample, hence the different wording.
    if (o.format == STREAM_FLOAT)
        fprintf(out, "  bit-exact      %s (%zu samples per channel compared)\n", r.exact ? "yes" : "NO", r.samples_checked);
    else
        fprintf(out, "  as encoded     %s: every sample is the %s encoding of what A sent (%zu per channel compared)\n",
                r.exact ? "yes" : "NO", format_name(o.format), r.samples_checked);
    if (r.round_trip >= 0) {
        // Worked out from the options, not read from the host. A latency of 50 ms at 48000 Hz is
        // 2400 samples, or 3 frames of 1024 after rounding up. A buffer of 0.5 gives 8 frames, 1.0
        // is limited to 15, and very small values give 1.
        const int frames =
            o.latency_ms != 0 ? static_cast<int>(std::ceil(o.latency_ms * o.sample_rate / 1000.0 / o.frame))
            : o.buffer == 0   ? 3
                              : std::clamp(static_cast<int>(16 * std::clamp(o.buffer, 0.0, 1.0)), 1, 15);
        // One way is taken as half the round trip, which assumes equal delay in both directions:
        // 6272 samples give 3136.0, or 65.3 ms at 48000 Hz.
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
