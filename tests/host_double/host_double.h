// A small stand-in for the Pd host, enough to load, drive and observe the
// plug-ins in unit tests: class registration and message dispatch by
// argument codes, outlets and console captured in order, checked
// allocations, a DSP chain run block by block, a poll() loop over the
// registered descriptors and clocks, all under a global lock like the
// host's own scheduler lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pd_host.h"

namespace host {

struct Atom {
    bool is_symbol = false;
    float f = 0;
    std::string s;
    Atom(float v) : f(v) {}                                 // NOLINT: implicit on purpose
    Atom(int v) : f(static_cast<float>(v)) {}               // NOLINT
    Atom(double v) : f(static_cast<float>(v)) {}            // NOLINT
    Atom(const char *v) : is_symbol(true), s(v) {}          // NOLINT
    Atom(std::string v) : is_symbol(true), s(std::move(v)) {}  // NOLINT
    bool operator==(const Atom &o) const
    {
        return is_symbol == o.is_symbol && (is_symbol ? s == o.s : f == o.f);
    }
};

struct ConsoleLine {
    enum Kind { post, error } kind;
    std::string text;
    const void *object;  // the object passed to pd_error, or null
    bool operator==(const ConsoleLine &o) const { return kind == o.kind && text == o.text; }
};

// One message out of an outlet: outlet_float gives selector "float".
struct OutletMessage {
    const t_object *object;
    int outlet;
    std::string selector;
    std::vector<Atom> atoms;
};

// ---- objects and messages (each takes the host lock, as the scheduler does) ----
t_object *create(const char *classname, const std::vector<Atom> &args = {});
void destroy(t_object *obj);
void send(t_object *obj, const char *selector, const std::vector<Atom> &args = {});
void send_float(t_object *obj, float f);
void send_bang(t_object *obj);

const char *help_symbol(const char *classname);
int signal_inlets(const t_object *obj);
int signal_outlets(const t_object *obj);
int outlet_count(const t_object *obj);
// "signal", "float", "list", "anything", ... as given to outlet_new.
std::string outlet_type(const t_object *obj, int index);

// ---- what came out ----
std::vector<ConsoleLine> take_console();
std::vector<OutletMessage> take_outlets();
// Waits (pumping polls and clocks) until a console line containing text
// has appeared, at most timeout_ms; the lines stay queued.
bool wait_for_console(const std::string &text, int timeout_ms);

// ---- DSP ----
// Sends "dsp" with freshly made signal vectors of n samples: one per signal
// inlet, then one per signal outlet. Returns whether the object added a
// perform routine.
bool dsp(t_object *obj, int n, float sample_rate);
float *in(t_object *obj, int index);
float *out(t_object *obj, int index);
// Runs the object's perform routine(s) once; false if it has none.
bool perform(t_object *obj);

// ---- scheduler ----
// One round: poll() the registered descriptors for up to timeout_ms, call
// the callbacks of the readable ones, then run every clock that is due.
void pump(int timeout_ms = 0);
void run_clocks();
int registered_pollfds();
int pending_clocks();
// Pumps until pred() holds or timeout_ms passes; returns pred().
bool pump_until(const std::function<bool()> &pred, int timeout_ms);
// Pump rounds of at most 20 ms each in `ms` of wall time: about ms / 20
// when the host sleeps in its poll, thousands when a descriptor keeps it
// awake (a spin).
int pump_rounds(int ms);

// ---- checks ----
// Every getbytes not yet freed, and every misuse seen (a freebytes with a
// wrong size or an unknown pointer, a poll descriptor closed while still
// registered, a perform routine returning the wrong position, ...).
size_t live_allocations();
std::vector<std::string> take_violations();
// Frees what is still allocated and says how many blocks that was.
size_t release_leaks();
// Fails the current test if anything is left allocated or misused; clears
// the queues. Call at the end of each test.
void check_clean();

// Lock the host lock as its scheduler would, for code a test runs by hand.
struct Locked {
    Locked() { sys_lock(); }
    ~Locked() { sys_unlock(); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

}  // namespace host

// ---- multichannel signals (hosts of 0.54 and newer) ----
namespace host {
// What sys_getversion says: the version of the headers built against,
// until set.
void set_version(int major, int minor, int bugfix);
// dsp() as a host with multichannel signals makes it: signal inlet i
// brings in_channels[i] channels of n samples, one after the other in
// in(obj, i) (1 for the inlets not listed), and each signal outlet has no
// vector until the object gives it channels (signal_setmultiout); one left
// without is a misuse.
bool dsp_multichannel(t_object *obj, int n, float sample_rate, const std::vector<int> &in_channels);
// The channels of signal outlet `index` as the last "dsp" left it; its
// vector, out(obj, index), holds them one after the other.
int out_channels(t_object *obj, int index);
}  // namespace host
