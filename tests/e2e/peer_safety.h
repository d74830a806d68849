// Hostile peers of a receiving Pd, and what they do to it: the console
// lines a flood makes, a [metro]'s ticks while a slow GUI reads the
// console, and what a healthy Pd-to-Pd stream plays while intruders
// connect. Shared by the real-Pd tests and the figure tool, which runs
// the same on any build's plug-ins.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pd_process.h"

namespace peers {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

inline const std::vector<std::string> RATE = {"-r", "48000"};
inline constexpr int RX_CHANNELS = 2;

// ---- floods: each runs on the calling thread for `length` ----

struct Flood {
    const char *name;
    bool udp;  // the receiver the flood is aimed at
    void (*run)(int port, Seconds length);
};

// (a) a TCP stream whose count jumps on every frame
void flood_count_jumps(int port, Seconds length);
// (b) datagrams of random bytes and random sizes, as fast as they go
void flood_bad_datagrams(int port, Seconds length);
// (c) frames of a format nobody can play, at a sender's pace, again
// whenever the connection is closed
void flood_unknown_format(int port, Seconds length);
// (d) a UDP stream of more channels than the receiver has, at a sender's pace
void flood_too_many_channels(int port, Seconds length);
// (e) client after client that connects and sends garbage
void flood_garbage_clients(int port, Seconds length);

const std::vector<Flood> &floods();

// A headless receiving Pd: [lanin~ port 2] (UDP with `udp`), its messages
// from [r r-in], DSP on; `extra` goes into the box after "lanin~".
std::string receiver_patch(int port, bool udp, const std::string &extra = "");
// A headless Pd at -r 48000 with `patch` of `dir`; its control port is
// one picked with the test's other TCP ports (pdtest::free_ports).
std::unique_ptr<pdtest::PdProcess> start_pd(const pdtest::TempDir &dir, const std::string &patch,
                                            const std::string &plugins, int control_port);

struct FloodResult {
    bool ok = false;
    std::string failure;
    double seconds = 0;
    size_t lines = 0;                 // console lines from the flood's start to its settling
    std::vector<std::string> seen;    // those lines
    double per_second() const { return seconds > 0 ? static_cast<double>(lines) / seconds : 0; }
};
// Starts a receiving Pd, floods it, and counts the console lines from the
// flood's start until a second after its end.
FloodResult run_flood(const Flood &flood, Seconds length, const std::string &plugins);

// Console lines grouped by what they say (numbers left out), for a
// per-kind bound.
struct Kind {
    std::string text;
    size_t count;
};
std::vector<Kind> kinds_of(const std::vector<std::string> &lines);

// ---- a slow GUI and a [metro] watched from outside Pd ----

// A stand-in GUI: Pd started with -guiport connects to it, and it reads
// what Pd writes (the console among it) at about `bytes_per_second`.
class SlowGui {
public:
    explicit SlowGui(double bytes_per_second);
    ~SlowGui();
    int port() const { return port_; }
    bool wait_connected(std::chrono::milliseconds timeout);
    // FUDI messages to Pd, as a GUI sends them.
    bool send(const std::string &messages);
    size_t bytes_read() const { return read_; }

private:
    void reader();
    double rate_;
    int listen_fd_ = -1, fd_ = -1, port_ = 0;
    std::atomic<bool> connected_{false}, stop_{false};
    std::atomic<size_t> read_{0};
    std::mutex send_mutex_;
    std::thread thread_;
};

// The times at which datagrams arrive on a UDP port of ours.
class TickListener {
public:
    TickListener();
    ~TickListener();
    int port() const { return port_; }
    std::vector<Clock::time_point> ticks() const;
    size_t count() const;

private:
    void reader();
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> ticks_;
    std::thread thread_;
};

// A Pd with a GUI: [lanin~ port 2 1] and a [metro 10] whose every tick is
// sent to `tick_port` with [netsend -u -b].
class GuiPd {
public:
    GuiPd(const std::string &plugins, int gui_port, int udp_port, int tick_port);
    ~GuiPd();  // SIGKILL: a Pd stuck writing to its GUI would not quit
    bool start();

private:
    std::string plugins_;
    int gui_port_, udp_port_, tick_port_;
    pdtest::TempDir dir_;
    pid_t pid_ = -1;
};

struct MetroResult {
    bool ok = false;
    std::string failure;
    double flood_seconds = 0;
    size_t ticks_before = 0;          // in the second before the flood
    size_t ticks_during = 0;          // during the flood
    std::vector<size_t> per_quarter;  // ticks in each quarter of the flood
    std::vector<size_t> per_second;   // and in each whole second of it
    double longest_gap_ms = 0;        // from a second before the flood to `tail` after it
    bool stopped_at_end = false;      // no tick in the last second watched
    size_t gui_bytes = 0;
};
MetroResult run_metro_under_flood(const std::string &plugins, Seconds flood, Seconds tail,
                                  double gui_bytes_per_second);

// ---- a healthy Pd-to-Pd stream and intruders at its receiver ----

// A sending Pd's patch: [lanout~ FLAGS 2] fed two sines, its messages from
// [r s-out], its connection outlet printed as s-conn.
std::string stream_sender_patch(const std::string &flags = "");

enum class Intrusion { idle_intruder, burst_of_1000 };
struct StreamResult {
    bool ok = false;
    std::string failure;
    long underflows_before = -1, underflows_after = -1;  // the receiver's, around the intrusion
    long packets_before = -1, packets_after = -1;
    // Periods of 512 samples the receiver played silence in, from the
    // intrusion to the end, and how long that was.
    long silent_periods = -1;
    double watched_seconds = 0;
    bool sender_connected = false;  // at the end, on its connection outlet
    size_t sender_drops = 0;        // its connection outlet's zeros
    size_t receiver_new_connections = 0;
    size_t burst_connected = 0;  // burst clients whose connect went through
    size_t burst_closed = 0;     // of those, the ones the receiver closed within `hold`
    bool intruder_closed = false;  // by the receiver, within `hold`
    std::vector<std::string> sender_errors;
    std::string receiver_console, sender_console;
};
// `hold`: how long the intruders stay (the burst: at most, each until
// the receiver closes it); `after`: how long the stream is watched once
// they are gone.
StreamResult run_stream_with_intruders(Intrusion how, const std::string &plugins, Seconds hold,
                                       Seconds after);

// Numbers a Pd prints on request: the last match of `pattern`'s group.
long ask(pdtest::PdProcess &pd, const std::string &message, const std::string &marker,
         const std::string &pattern);

}  // namespace peers
