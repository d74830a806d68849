// Fast fuzz target: lanout~'s control surface. Messages with arguments of
// every type and value (format, channels, frame, host, connect, float,
// bang, disconnect, reconnect, sendtimeout, connecttimeout, unknown ones),
// "dsp" at odd block sizes and rates, perform blocks, ticks of its clock,
// and now and then a creation with flags, go to one of eight objects made
// once per process (TCP and UDP, 1, 2, 8 and 32 inlets) through the host
// double. Connect attempts go to a stand-in without threads
// (fuzz_fake_attempt.h) that the input tells how each ends: at once,
// later, never (the deadline, on a clock the input moves), refused, with
// no socket or no worker, or connected to a local socket pair; so no
// attempt leaves the process and none costs a thread. Between inputs the
// object is brought back to its state after creation by its own messages
// (and the few fields no message resets), and checked to be there.
//
// Checked after every step, under the host lock: the record is
// consistent (a format it can encode, channels within its inlets, the
// block position in range, a frame under way with room of its own, a
// frame length that is a power of two, timeouts of 1 ms or more, a port
// in range); the stand-in has exactly the attempt the record holds; the
// connection outlet alternates 1 and 0 and agrees with the record; every
// console line is the object's; the host double saw no misuse.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "fuzz_fake_attempt.h"
#include "fuzz_input.h"
#include "fuzz_lanout_checks.h"
#include "host_double.h"
#include "lanout_tilde.h"

using namespace lanaudio;

namespace {

using namespace fuzzin;

[[noreturn]] void fail(const char *what, const std::string &detail = "")
{
    fuzz_fail("fuzz_lanout_control", what, detail);
}

constexpr int POOL = 8;
constexpr int POOL_INLETS[4] = {1, 2, 8, 32};
constexpr int RATE = 48000;
constexpr int MAX_OPS = 1024;
// What one input may perform: encoding is most of an input's time
// otherwise, and a few frames' worth reach every state of the frame.
constexpr int MAX_BLOCKS = 64;
constexpr int MAX_INSTANTS = 4 * FRAME_SAMPLES;
constexpr int MAX_SAMPLES = FRAME_SAMPLES;  // over all inlets
// "dsp" and new inlet values: each fills every inlet's vector.
constexpr int MAX_FILLS = 2;
int g_fills = 0;
int g_blocks = 0, g_instants = 0, g_samples = 0;

struct Pooled {
    t_object *obj;
    t_lanout_tilde *x;
    int inlets;
    bool udp;
    size_t allocations;  // the host's live blocks once it is made
    bool conn_up;        // what its connection outlet said last
};
Pooled g_pool[POOL];
size_t g_baseline_allocations;

// ---- what an input's bytes stand for ----

const int ERRNOS[] = {ECONNREFUSED, ENETUNREACH, EHOSTUNREACH, ETIMEDOUT, EMFILE, EACCES, EADDRNOTAVAIL, EINTR};
constexpr int ERRNO_COUNT = sizeof ERRNOS / sizeof ERRNOS[0];

host::Atom read_atom(Reader &in)
{
    const uint8_t type = in.byte();
    switch (type & 3) {
    case CTL_NUMBER: return CTL_NUMBERS[in.byte() % CTL_NUMBER_COUNT];
    case CTL_RAW_NUMBER: {
        uint32_t bits = 0;
        for (int i = 0; i < 4; i++) bits |= static_cast<uint32_t>(in.byte()) << (8 * i);
        float f;
        memcpy(&f, &bits, sizeof f);
        return f;
    }
    case CTL_WORD: return CTL_WORDS[in.byte() % CTL_WORD_COUNT];
    default: {
        size_t n = 0;
        const uint8_t *p = in.take(in.byte() % 24, &n);
        return std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), n));
    }
    }
}

std::vector<host::Atom> read_atoms(Reader &in, int most)
{
    std::vector<host::Atom> atoms;
    const int n = in.byte() % (most + 1);
    for (int i = 0; i < n; i++) atoms.push_back(read_atom(in));
    return atoms;
}

// The inlets a creation with these arguments makes, found as the
// constructor finds them (leading flags, "-frame" with a number, then the
// channels): its send queue grows with them, and one for 32 inlets costs
// a millisecond to zero.
int creation_inlets(const std::vector<host::Atom> &args)
{
    size_t i = 0;
    while (i < args.size() && args[i].is_symbol && args[i].s[0] == '-')
        i += args[i].s == "-frame" && i + 1 < args.size() && !args[i + 1].is_symbol ? 2 : 1;
    if (i >= args.size() || args[i].is_symbol) return 1;
    const int n = lanout_truncate(args[i].f);
    return n < 1 ? 1 : n > MAX_CHANNELS ? MAX_CHANNELS : n;
}

// ---- checks ----

void check_console()
{
    for (const host::ConsoleLine &l : host::take_console())
        if (l.text.rfind("lanout~", 0) != 0) fail("a console line not the object's:", l.text);
}

void check_outlets(Pooled &p)
{
    for (const host::OutletMessage &m : host::take_outlets()) {
        if (m.object != p.obj) fail("an outlet of another object spoke");
        if (m.outlet != 0) continue;
        if (m.selector != "float" || m.atoms.size() != 1) fail("the connection outlet said", m.selector);
        const float f = m.atoms[0].f;
        if (f != 0 && f != 1) fail("the connection outlet said a number other than 0 and 1");
        if ((f == 1) == p.conn_up) fail("the connection outlet said the same twice");
        p.conn_up = f == 1;
    }
}

void check_record(Pooled &p)
{
    host::Locked l;
    const t_lanout_tilde *x = p.x;
    if (const char *fault = lanout_frame_fault(x)) fail(fault);
    if (x->pending_format != STREAM_FLOAT && x->pending_format != STREAM_16BIT && x->pending_format != STREAM_8BIT)
        fail("a format asked for that the sender cannot encode");
    if (!stream_frame_length_ok(x->frame_length) || !stream_frame_length_ok(x->pending_frame_length))
        fail("a frame length that is no power of two up to a frame", std::to_string(x->pending_frame_length));
    if (x->frame_samples != (x->frame_length > x->block_size ? x->frame_length : x->block_size))
        fail("frames of another length than frame and block make");
    if (x->send_timeout_ms < 1 || x->connect_timeout_ms < 1) fail("a timeout under 1 ms");
    if (x->port < LANOUT_PORT_MIN || x->port > LANOUT_PORT_MAX) fail("a port out of range", std::to_string(x->port));
    if (x->attempt && x->connection) fail("an attempt while connected");
    if (fake_attempt::live() != (x->attempt ? 1 : 0))
        fail("attempts the record does not hold", std::to_string(fake_attempt::live()));
    if ((x->connection != 0) != p.conn_up) fail("the connection outlet and the record disagree");
    if (x->connected != (x->connection ? 1 : 0)) fail("connected and connection disagree");
    const std::vector<std::string> misuse = host::take_violations();
    if (!misuse.empty()) fail("host misuse:", misuse.front());
}

// An attempt that just started went where a request may go.
void check_attempt(const t_lanout_tilde *x, int live_before)
{
    if (fake_attempt::live() <= live_before || !x->attempt) return;
    const int port = fake_attempt::last_port();
    if (port < LANOUT_PORT_MIN || port > LANOUT_PORT_MAX) fail("an attempt to a port out of range", std::to_string(port));
    if (fake_attempt::last_host()[0] == '\0') fail("an attempt to no host");
    if (fake_attempt::last_datagram() != (x->transport == Transport::udp)) fail("an attempt of the wrong kind");
}

// The clock, if set, fires: the input has moved the time past it.
void tick(Pooled &p, int ms)
{
    fake_attempt::advance_us(int64_t{ms} * 1000);
    if (host::pending_clocks() == 0) return;
    host::Locked l;
    clock_unset(p.x->poll_clock);
    lanout_tilde_poll(p.x);
}

void perform(Pooled &p, int blocks)
{
    for (int b = 0; b < blocks && g_blocks < MAX_BLOCKS && g_instants < MAX_INSTANTS && g_samples < MAX_SAMPLES;
         b++) {
        host::perform(p.obj);
        g_blocks++;
        g_instants += p.x->block_size;
        g_samples += p.x->block_size * p.inlets;
    }
}

// ---- between inputs ----

// Back to the state after creation, by messages where there is one.
void reset(Pooled &p, bool dsp_changed)
{
    t_lanout_tilde *x = p.x;
    host::send(p.obj, "disconnect");
    if (x->reconnect) host::send(p.obj, "reconnect", {0});
    fake_attempt::close_peer();
    // A "dsp" refused leaves the object without a perform routine.
    if (dsp_changed) {
        host::dsp(p.obj, LANOUT_DEFAULT_BLOCK, RATE);
        fuzz_fill_inlets(p.obj, p.inlets, LANOUT_DEFAULT_BLOCK, 1);
    }
    if (x->pending_format != STREAM_FLOAT) host::send(p.obj, "format", {"float"});
    if (x->pending_channels != p.inlets) host::send(p.obj, "channels", {p.inlets});
    if (x->pending_frame_length != FRAME_SAMPLES) host::send(p.obj, "frame", {FRAME_SAMPLES});
    if (x->send_timeout_ms != LANOUT_SEND_TIMEOUT_MS) host::send(p.obj, "sendtimeout", {LANOUT_SEND_TIMEOUT_MS});
    if (x->connect_timeout_ms != LANOUT_CONNECT_TIMEOUT_MS)
        host::send(p.obj, "connecttimeout", {LANOUT_CONNECT_TIMEOUT_MS});
    {
        // Over UDP a creation may have what no message gives back: frames
        // too big for a datagram, which "channels" and "format" refuse.
        host::Locked l;
        x->pending_format = STREAM_FLOAT;
        x->pending_channels = p.inlets;
        x->pending_frame_length = FRAME_SAMPLES;
        // The frame under way ends here, as at a frame boundary without
        // a connection: what was asked for is in force.
        x->block_index = 0;
        x->frame = nullptr;
        x->frame_queued = false;
        x->tag.format = STREAM_FLOAT;
        x->tag.channels = static_cast<int8_t>(p.inlets);
        x->frame_length = FRAME_SAMPLES;
        lanout_frame_geometry(x);
    }
    {
        host::Locked l;
        clock_unset(x->poll_clock);
        x->host = lanout_sym.localhost;
        x->port = LANOUT_DEFAULT_PORT;
        x->block_told = 0;
        x->dropped = 0;
        x->frame_count = 0;
        x->retry_host = nullptr;
        x->retry_port = 0;
        // Lines held back by the rate limit belong to the input that made them.
        x->limit = RateLimit();
    }
    host::take_outlets();
    p.conn_up = false;
    check_console();
    const std::vector<std::string> misuse = host::take_violations();
    if (!misuse.empty()) fail("host misuse:", misuse.front());
    // Every block the host holds is one the objects hold from creation.
    if (host::live_allocations() != g_baseline_allocations) fail("getbytes blocks never freed");
    if (host::registered_pollfds() != 0) fail("descriptors left registered");
    const bool back = x->tag.format == STREAM_FLOAT && x->tag.channels == p.inlets &&
                      x->pending_channels == p.inlets && x->frame_length == FRAME_SAMPLES &&
                      x->block_index == 0 && x->connection == 0 && !x->attempt && !x->reconnect &&
                      !x->lost && x->send_timeout_ms == LANOUT_SEND_TIMEOUT_MS &&
                      x->connect_timeout_ms == LANOUT_CONNECT_TIMEOUT_MS;
    if (!back) {
        char what[200];
        snprintf(what, sizeof what, "format %d channels %d/%d frame %d block %d connection %u attempt %d reconnect %d lost %d",
                 x->tag.format, x->tag.channels, x->pending_channels, x->frame_length, x->block_index,
                 x->connection, x->attempt != nullptr, x->reconnect, x->lost);
        fail("the object's messages did not bring it back to its first state:", what);
    }
    if (fake_attempt::live() != 0) fail("an attempt left behind");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    {
        host::Locked l;
        lanout_tilde_setup();
    }
    for (int i = 0; i < POOL; i++) {
        Pooled &p = g_pool[i];
        p.udp = i & 1;
        p.inlets = POOL_INLETS[i >> 1];
        p.obj = host::create("lanout~", {p.inlets, p.udp ? 1 : 0});
        if (!p.obj) fail("no object");
        p.x = reinterpret_cast<t_lanout_tilde *>(p.obj);
        host::dsp(p.obj, LANOUT_DEFAULT_BLOCK, RATE);
        fuzz_fill_inlets(p.obj, p.inlets, LANOUT_DEFAULT_BLOCK, 1);
        p.conn_up = false;
    }
    g_baseline_allocations = host::live_allocations();
    host::take_console();
    host::take_outlets();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    const uint8_t config = in.byte();
    Pooled &p = g_pool[config % POOL];
    t_lanout_tilde *x = p.x;
    fake_attempt::plan(fake_attempt::bad_host, ECONNREFUSED);
    int n = LANOUT_DEFAULT_BLOCK;
    int signal = 1;
    bool created = false;
    bool dsp_changed = false;
    g_blocks = g_instants = g_samples = g_fills = 0;

    int ops = 0;
    while (!in.done() && ops++ < MAX_OPS) {
        const uint8_t op = in.byte();
        const int live_before = fake_attempt::live();
        switch (op % CTL_OPS) {
        case CTL_MESSAGE: {
            const char *sel = CTL_SELECTORS[in.byte() % CTL_SELECTOR_COUNT];
            const std::vector<host::Atom> args = read_atoms(in, 4);
            if (!strcmp(sel, "bang") && args.empty())
                host::send_bang(p.obj);
            else
                host::send(p.obj, sel, args);
            break;
        }
        case CTL_PERFORM: perform(p, 1 + in.byte() % 32); break;
        case CTL_FRAME: perform(p, x->blocks_per_frame); break;
        case CTL_DSP: {
            // Block sizes that divide a frame and others; rates down to none.
            const uint8_t b = in.byte();
            if (++g_fills > MAX_FILLS) break;
            static const int rates[4] = {RATE, 44100, 1, 0};
            n = RX_BLOCK_SIZES[(b & 15) % 13];
            host::dsp(p.obj, n, static_cast<float>(rates[b >> 6]));
            dsp_changed = true;
            fuzz_fill_inlets(p.obj, p.inlets, n, signal);
            break;
        }
        case CTL_SIGNAL:
            signal = in.byte() % 4;
            if (++g_fills <= MAX_FILLS) fuzz_fill_inlets(p.obj, p.inlets, n, signal);
            break;
        case CTL_TICK: {
            const uint8_t b = in.byte();
            tick(p, b * b);  // up to a minute: back-offs and deadlines pass
            break;
        }
        case CTL_PLAN: {
            const uint8_t b = in.byte();
            fake_attempt::plan(static_cast<fake_attempt::Plan>(b % fake_attempt::plans), ERRNOS[(b >> 3) % ERRNO_COUNT]);
            break;
        }
        case CTL_RESOLVE: fake_attempt::resolve(in.byte() & 1); break;
        case CTL_CLOSE_PEER: fake_attempt::close_peer(); break;
        case CTL_CREATE: {
            // Creation arguments, flags among them: one object of up to 8
            // inlets per input at most, and only in inputs marked for it (the
            // three high bits of the first byte), since a creation costs as
            // much as many other inputs (a send queue, zeroed).
            const std::vector<host::Atom> args = read_atoms(in, 5);
            if (created || (config & 0xe0) != 0xe0 || creation_inlets(args) > 8) break;
            created = true;
            if (t_object *other = host::create("lanout~", args)) host::destroy(other);
            host::take_outlets();
            break;
        }
        case CTL_FLOAT: host::send(p.obj, "float", {CTL_NUMBERS[in.byte() % CTL_NUMBER_COUNT]}); break;
        default: host::send(p.obj, "connect", read_atoms(in, 3)); break;
        }
        check_attempt(x, live_before);
        check_outlets(p);
        check_record(p);
        if (ops % 32 == 0) check_console();
    }
    check_console();
    reset(p, dsp_changed);
    return 0;
}
