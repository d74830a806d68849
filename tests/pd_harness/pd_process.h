// Runs a real, headless Pd with patches written by a test, sends it
// messages through a [netreceive] in a control patch, collects its console
// lines, and always ends it within a bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pdtest {

// A fresh temporary folder, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &text) const;

private:
    std::string path_;
};

// A port on 127.0.0.1, free for TCP and UDP a moment ago, that no other
// test is given while this process runs (net::test_port). Throws
// net::NoFreePort, whose text says so, when none can be had.
int free_port(bool udp = false);
// n distinct such ports.
std::vector<int> free_ports(int n);

// The pd every PdProcess starts: $PD_BINARY, else the `pd` on PATH. The
// build registers each real-Pd test once per Pd host, setting PD_BINARY
// for all but the first (tests/pd_hosts.cmake).
const char *pd_binary();

struct PdOptions {
    std::vector<std::string> search_paths = {};   // -path
    std::vector<std::string> patches = {};        // files to -open, in order
    std::vector<std::string> extra_args = {};     // e.g. "-blocksize"
    int open_files = 0;  // soft limit of open descriptors for pd, 0: as inherited
    // The control patch's port; 0 picks a free one. A test that hands out
    // many ports itself gives one picked with them, so that none is twice.
    int control_port = 0;
    std::chrono::milliseconds start_timeout{10000};
};

class PdProcess {
public:
    explicit PdProcess(PdOptions options);
    ~PdProcess();  // stop(): closes the patches, quits, kills if it must
    PdProcess(const PdProcess &) = delete;
    PdProcess &operator=(const PdProcess &) = delete;

    // Starts pd and waits until the control patch is loaded (after the
    // test's patches) and its [netreceive] takes messages.
    bool start();
    // One or more FUDI messages "receiver message...;" delivered to named
    // receivers ("pd dsp 1;" turns DSP on).
    bool send(const std::string &messages);
    // Waits until a console line contains text; lines stay collected.
    bool wait_for(const std::string &text, std::chrono::milliseconds timeout);
    // Waits until `count` lines contain text.
    bool wait_for_count(const std::string &text, size_t count, std::chrono::milliseconds timeout);
    std::vector<std::string> lines() const;
    size_t count(const std::string &text) const;
    std::string console() const;  // all lines, for failure messages

    // Closes every patch opened (so destructors run), quits and waits for
    // the exit; SIGKILL after `timeout`. Returns the exit status (-1 if killed).
    int stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    void kill_now();  // SIGKILL, as a crash would end it
    bool running() const;
    pid_t pid() const { return pid_; }

private:
    bool start_once();
    void reader();
    PdOptions options_;
    TempDir dir_;
    pid_t pid_ = -1;
    int stderr_fd_ = -1;
    int control_port_ = 0;
    int control_fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::string partial_;
    bool exited_ = false;
    int status_ = 0;
};

// The frames a [lanin~] that listens to `receiver` (its [r] name) has
// taken in since its ring last started, as its "print" says; -1 when no
// answer comes within 5 s.
long lanin_packets(PdProcess &pd, const std::string &receiver);

}  // namespace pdtest
