/*
 * Runs a Pd as a child process and talks to it two ways: its stdout and stderr arrive through one
 * pipe, and messages go to it over a TCP connection to a netreceive in a generated patch. A reader
 * thread cuts the pipe's bytes into lines under mutex_ and wakes the waiters; readiness, failed
 * listens and packet counts are all found by searching those lines. start() has to succeed before
 * send() has a socket to use. stop() ends the child first, then joins the reader, which leaves at
 * end of file, and only then closes the descriptor it was reading.
 */
#include "pd_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "ports.h"

namespace pdtest {

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lanaudio-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // With an error_code remove_all reports a failure here instead of throwing out of a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string &name, const std::string &text) const
{
    // The stream is a temporary: it is flushed and closed when this statement ends, so a Pd
    // started afterwards reads the whole file.
    std::ofstream(file(name)) << text;
}

int free_port(bool)
{
    // The argument changes nothing, as the pool's probe asks for TCP and UDP at once.
    return net::test_port();
}

std::vector<int> free_ports(int n)
{
    std::vector<int> ports;
    // The pool holds what it has given until the process ends, which makes the ports distinct. If
    // it throws midway, those already taken stay held.
    for (int i = 0; i < n; i++) ports.push_back(net::test_port());
    return ports;
}

namespace {

// The control patch: [netreceive] turns each "name message...;" into that
// message sent to the receiver "name"; [loadbang] announces readiness.
std::string control_patch(int port)
{
    // Objects are numbered from 0 in the order written, and the connect lines use those numbers.
    // The trigger fires its right outlet first: for "pd dsp 1" that sets the name of the send to
    // "pd", then the left outlet passes "dsp 1", trimmed of its list selector, to it.
    return "#N canvas 0 0 400 300 12;\n"
           "#X obj 10 10 netreceive " + std::to_string(port) + ";\n"
           "#X obj 10 40 list;\n"
           "#X obj 10 70 t l l;\n"
           "#X obj 100 100 list split 1;\n"
           "#X obj 10 100 list split 1;\n"
           "#X obj 10 130 list trim;\n"
           "#X obj 10 160 s;\n"
           "#X obj 200 10 loadbang;\n"
           "#X obj 200 40 print harness-ready;\n"
           "#X connect 0 0 1 0;\n"
           "#X connect 1 0 2 0;\n"
           "#X connect 2 1 3 0;\n"
           "#X connect 3 0 6 1;\n"
           "#X connect 2 0 4 0;\n"
           "#X connect 4 1 5 0;\n"
           "#X connect 5 0 6 0;\n"
           "#X connect 7 0 8 0;\n";
}

}  // namespace

const char *pd_binary()
{
    const char *env = getenv("PD_BINARY");
    // A PD_BINARY that is set but empty counts as not set.
    return env && *env ? env : "pd";
}

PdProcess::PdProcess(PdOptions options) : options_(std::move(options)) {}

PdProcess::~PdProcess()
{
    stop();
}

bool PdProcess::start()
{
    // The control port is picked free and bound by Pd a moment later: a
    // test running beside this one can take it in between, and then this
    // Pd cannot be driven. A fresh Pd on another port can.
    for (int attempt = 1;; attempt++) {
        if (start_once()) return true;
        // Three attempts at most, and another one only if the port was picked here and the console
        // shows the listen failed. The lines must be counted before they are cleared below.
        if (options_.control_port > 0 || attempt == 3 || count("netreceive: listen failed") == 0) return false;
        // Killed first, so that stop() reaps it at once instead of waiting out its timeout. stop()
        // also joins the old reader, so no late line lands in the cleared list.
        kill_now();
        stop(std::chrono::milliseconds(2000));
        std::lock_guard<std::mutex> g(mutex_);
        lines_.clear();
        partial_.clear();
        // Left true by the old reader, this would end the next wait before the new Pd had printed
        // anything.
        exited_ = false;
    }
}

bool PdProcess::start_once()
{
    try {
        control_port_ = options_.control_port > 0 ? options_.control_port : free_port();
    } catch (const net::NoFreePort &e) {
        // No Pd is started; the console the test prints says why.
        std::lock_guard<std::mutex> g(mutex_);
        lines_.push_back(std::string("harness: no port for the control patch: ") + e.what());
        return false;
    }
    dir_.write("harness-control.pd", control_patch(control_port_));

    std::vector<std::string> args = {pd_binary(), "-nogui", "-nosound", "-nomidi", "-nrt",
                                     "-stderr", "-noprefs"};
    for (const auto &p : options_.search_paths) {
        args.push_back("-path");
        args.push_back(p);
    }
    for (const auto &a : options_.extra_args) args.push_back(a);
    // Hosts differ in the rate they take when given none (44.1 kHz in 0.53,
    // 48 kHz from 0.56 on): every Pd here is given one.
    if (std::find(options_.extra_args.begin(), options_.extra_args.end(), "-r") == options_.extra_args.end()) {
        args.push_back("-r");
        args.push_back("48000");
    }
    for (const auto &p : options_.patches) {
        args.push_back("-open");
        args.push_back(p);
    }
    // Opened last, so its loadbang reports readiness only after the test's own patches have
    // loaded.
    args.push_back("-open");
    args.push_back(dir_.file("harness-control.pd"));

    int pipefd[2];
    // Both ends close at exec, but the dup2 copies do not carry the flag: Pd keeps the pipe only
    // as its stdout and stderr.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        // The group's number becomes the child's pid, which is what lets kill(-pid_) reach Pd and
        // the processes it starts in that group.
        setpgid(0, 0);
        // Its own process group keeps a terminal's Ctrl-C for us; this ends
        // it when we end, however we end.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (options_.open_files > 0) {
            // Read first so that the hard limit is passed back unchanged. Being set in the child,
            // it leaves the test's own limit alone.
            rlimit r;
            getrlimit(RLIMIT_NOFILE, &r);
            r.rlim_cur = static_cast<rlim_t>(options_.open_files);
            setrlimit(RLIMIT_NOFILE, &r);
        }
        dup2(pipefd[1], STDERR_FILENO);
        dup2(pipefd[1], STDOUT_FILENO);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process. The pipe
        // then closes, so the wait for readiness ends early.
        _exit(127);
    }
    // While this end stayed open here, the reader would never see end of file and stop() would
    // hang in join.
    close(pipefd[1]);
    stderr_fd_ = pipefd[0];
    reader_ = std::thread(&PdProcess::reader, this);

    if (!wait_for("harness-ready: bang", options_.start_timeout)) return false;
    // The control port listens once the patch is loaded; connect with retries.
    const auto end = std::chrono::steady_clock::now() + options_.start_timeout;
    // Connecting gets a start_timeout of its own, so with the default 10 s one attempt may last
    // about 20 s.
    while (std::chrono::steady_clock::now() < end) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(control_port_));
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            control_fd_ = fd;
            return true;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void PdProcess::reader()
{
    char buf[4096];
    for (;;) {
        const ssize_t n = read(stderr_fd_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> g(mutex_);
        partial_.append(buf, static_cast<size_t>(n));
        size_t pos;
        // A line split over two reads waits in partial_: "harness-re" and then "ady: bang\n"
        // become one entry.
        while ((pos = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, pos));
            partial_.erase(0, pos + 1);
        }
        cv_.notify_all();
    }
    std::lock_guard<std::mutex> g(mutex_);
    if (!partial_.empty()) lines_.push_back(partial_);
    partial_.clear();
    // Set when the pipe ends, which is not yet the child being reaped; stop() does that.
    exited_ = true;
    cv_.notify_all();
}

bool PdProcess::send(const std::string &messages)
{
    if (control_fd_ < 0) return false;
    std::string text = messages;
    if (text.empty() || text.back() != '\n') text += '\n';
    size_t done = 0;
    while (done < text.size()) {
        // The kernel may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into a false return instead of a SIGPIPE that would end the test.
        const ssize_t n = ::send(control_fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

size_t PdProcess::count(const std::string &text) const
{
    std::lock_guard<std::mutex> g(mutex_);
    size_t c = 0;
    for (const auto &l : lines_)
        if (l.find(text) != std::string::npos) c++;
    return c;
}

bool PdProcess::wait_for(const std::string &text, std::chrono::milliseconds timeout)
{
    return wait_for_count(text, 1, timeout);
}

bool PdProcess::wait_for_count(const std::string &text, size_t wanted,
                               std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g(mutex_);
    // The wait ends on enough lines or on Pd's exit, so the lines are counted again under the same
    // lock to tell the two apart. Lines from before the call count too.
    return cv_.wait_for(g, timeout, [&] {
        size_t c = 0;
        for (const auto &l : lines_)
            if (l.find(text) != std::string::npos) c++;
        return c >= wanted || exited_;
    }) && [&] {
        size_t c = 0;
        for (const auto &l : lines_)
            if (l.find(text) != std::string::npos) c++;
        return c >= wanted;
    }();
}

std::vector<std::string> PdProcess::lines() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
}

std::string PdProcess::console() const
{
    std::string all;
    for (const auto &l : lines()) all += l + "\n";
    return all;
}

bool PdProcess::running() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return pid_ > 0 && !exited_;
}

void PdProcess::kill_now()
{
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

int PdProcess::stop(std::chrono::milliseconds timeout)
{
    // A repeated call returns the status of the first, and a call before any start returns 0.
    if (pid_ <= 0) return status_;
    if (control_fd_ >= 0) {
        // A patch "/tmp/x/a.pd" gives "pd-a.pd menuclose 1;", and the quit goes last so that the
        // patches close before it.
        std::string msgs;
        for (const auto &p : options_.patches)
            msgs += "pd-" + std::filesystem::path(p).filename().string() + " menuclose 1;\n";
        msgs += "pd quit;\n";
        send(msgs);
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool reaped = false;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
        ::kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        status_ = -1;
    } else {
        // Death by a signal gives -1 as well, so stop() after kill_now() returns -1 even when the
        // child was reaped in time.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (control_fd_ >= 0) close(control_fd_);
    control_fd_ = -1;
    // The order matters: the reader still uses stderr_fd_ until it is joined, and it ends once the
    // dead child's end of the pipe has closed.
    if (reader_.joinable()) reader_.join();
    if (stderr_fd_ >= 0) close(stderr_fd_);
    stderr_fd_ = -1;
    pid_ = -1;
    return status_;
}

long lanin_packets(PdProcess &pd, const std::string &receiver)
{
    // Older answers stay in the lines, so only one more than there were before means a new one.
    // The last match is then the newest.
    const size_t before = pd.count("packets = ");
    pd.send(receiver + " print;");
    if (!pd.wait_for_count("packets = ", before + 1, std::chrono::seconds(5))) return -1;
    const std::regex re("packets = (\\d+)");
    long last = -1;
    std::smatch m;
    for (const auto &l : pd.lines())
        if (std::regex_search(l, m, re)) last = std::stol(m[1]);
    return last;
}

}  // namespace pdtest
