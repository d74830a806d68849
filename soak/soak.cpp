// lanaudio-soak: two headless Pd hosts on this machine, one streaming to
// the other for a given time, with every sample of every channel checked
// inside the receiving Pd. The sender plays a counter per channel (1 to
// 32767, channel c offset by c * 997, wrapping), which survives both float
// and 16-bit exactly; the receiver checks that channel 0 counts on by one
// at every sample and every other channel keeps its offset, and counts
// errors, gaps (a stream that goes silent once started) and checked
// samples. Prints the figures and the RSS of both processes at start and
// end; exits 1 when a sample was wrong, a gap or loss was seen, or too few
// samples were checked.
// Usage: lanaudio-soak --plugins DIR [--seconds N] [--udp] [--channels N] [--format float|16bit]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "pd_process.h"
#include "stream_demo.h"

namespace {

using namespace std::chrono_literals;

long rss_kb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

std::string sender_patch(int channels, bool udp, bool is16)
{
    demo::PatchText p;
    const int count = p.obj("fexpr~ $y1 % 32767 + 1");
    const int out = p.obj("lanout~ " + std::to_string(channels) + (udp ? " 1" : " 0"));
    for (int c = 0; c < channels; c++) {
        const std::string scale = is16 ? " / 32767" : "";
        const int ch = p.obj("expr~ (($v1 + " + std::to_string(c * 997) + " - 1) % 32767 + 1)" + scale);
        p.connect(count, 0, ch, 0);
        p.connect(ch, 0, out, c);
    }
    const int r = p.obj("r soak-out");
    p.connect(r, 0, out, 0);
    return p.str();
}

std::string receiver_patch(int port, int channels, bool udp, bool is16)
{
    demo::PatchText p;
    const int in = p.obj("lanin~ " + std::to_string(port) + " " + std::to_string(channels) +
                         (udp ? " 1" : " 0"));
    const std::string d = is16 ? "3.05185e-05" : "1";
    const int errors = p.obj("rpole~ 1");
    // Commas inside an object box are escaped in the patch file.
    const int e0 = p.obj("fexpr~ if($x1 != 0 && $x1[-1] != 0 \\, rint($x1 / " + d +
                         ") != rint($x1[-1] / " + d + ") % 32767 + 1 \\, 0)");
    p.connect(in, 0, e0, 0);
    p.connect(e0, 0, errors, 0);
    for (int c = 1; c < channels; c++) {
        // Signals into one inlet add up: every channel's errors go to the sum.
        const int e = p.obj("expr~ if($v1 != 0 \\, rint($v2 / " + d + ") != (rint($v1 / " + d +
                            ") + " + std::to_string(c * 997) + " - 1) % 32767 + 1 \\, 0)");
        p.connect(in, 0, e, 0);
        p.connect(in, c, e, 1);
        p.connect(e, 0, errors, 0);
    }
    const int gaps = p.obj("rpole~ 1");
    const int g = p.obj("fexpr~ if($x1 == 0 && $x1[-1] != 0 \\, 1 \\, 0)");
    p.connect(in, 0, g, 0);
    p.connect(g, 0, gaps, 0);
    const int checked = p.obj("fexpr~ ($y1 + ($x1 != 0)) % 1048576");
    p.connect(in, 0, checked, 0);
    const int s_err = p.obj("snapshot~"), s_gap = p.obj("snapshot~"), s_chk = p.obj("snapshot~");
    p.connect(errors, 0, s_err, 0);
    p.connect(gaps, 0, s_gap, 0);
    p.connect(checked, 0, s_chk, 0);
    const int poll = p.obj("r soak-poll"), t = p.obj("t b b b"), pack = p.obj("pack f f f"),
              print = p.obj("print soak");
    p.connect(poll, 0, t, 0);
    p.connect(t, 2, s_chk, 0);
    p.connect(t, 1, s_gap, 0);
    p.connect(t, 0, s_err, 0);
    p.connect(s_chk, 0, pack, 2);
    p.connect(s_gap, 0, pack, 1);
    p.connect(s_err, 0, pack, 0);
    p.connect(pack, 0, print, 0);
    const int r = p.obj("r soak-in");
    p.connect(r, 0, in, 0);
    return p.str();
}

int usage()
{
    fprintf(stderr, "usage: lanaudio-soak --plugins DIR [--seconds N] [--udp] [--channels N] "
                    "[--format float|16bit]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string plugins;
    double seconds = 20;
    bool udp = false, is16 = false;
    int channels = 32;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--udp") udp = true;
        else if (a == "--plugins" && v) plugins = argv[++i];
        else if (a == "--seconds" && v) seconds = atof(argv[++i]);
        else if (a == "--channels" && v) channels = atoi(argv[++i]);
        else if (a == "--format" && v) is16 = std::string(argv[++i]) == "16bit";
        else return usage();
    }
    if (plugins.empty() || channels < 1 || channels > 32 || seconds < 2) return usage();
    const int sr = 48000;
    const int port = pdtest::free_port(udp);

    pdtest::TempDir dir;
    dir.write("soak-b.pd", receiver_patch(port, channels, udp, is16));
    dir.write("soak-a.pd", sender_patch(channels, udp, is16));
    const std::vector<std::string> args = {"-r", std::to_string(sr)};
    pdtest::PdProcess b({.search_paths = {plugins}, .patches = {dir.file("soak-b.pd")}, .extra_args = args});
    pdtest::PdProcess a({.search_paths = {plugins}, .patches = {dir.file("soak-a.pd")}, .extra_args = args});
    if (!b.start() || !a.start()) {
        fprintf(stderr, "soak: a Pd did not start\n%s\n%s\n", a.console().c_str(), b.console().c_str());
        return 1;
    }
    b.send("pd dsp 1;");
    a.send("pd dsp 1;");
    if (is16) a.send("soak-out format 16bit;");
    a.send("soak-out connect localhost " + std::to_string(port) + ";");
    std::this_thread::sleep_for(1s);  // the stream starts, the receiver's buffer fills
    const long rss_a0 = rss_kb(a.pid()), rss_b0 = rss_kb(b.pid());

    const std::regex report(R"(soak: (\d+) (\d+) (\d+))");
    long errors = 0, gaps = 0, last_checked = -1;
    long long checked = 0;
    size_t polls = 0;
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
        std::this_thread::sleep_for(2s);
        b.send("soak-poll bang;");
        if (!b.wait_for_count("soak: ", ++polls, 5s)) {
            fprintf(stderr, "soak: the receiving Pd stopped answering\n");
            ok = false;
            break;
        }
        std::smatch m;
        std::string last;
        for (const auto &l : b.lines())
            if (l.rfind("soak: ", 0) == 0) last = l;
        if (!std::regex_search(last, m, report)) continue;
        errors = std::stol(m[1]);
        gaps = std::stol(m[2]);
        const long c = std::stol(m[3]);
        if (last_checked >= 0) checked += (c - last_checked + 1048576) % 1048576;
        last_checked = c;
    }
    b.send("soak-in print;");
    b.wait_for("underflows", 3s);
    const long rss_a1 = rss_kb(a.pid()), rss_b1 = rss_kb(b.pid());
    a.stop();
    b.stop();

    long underflows = -1, overflows = -1;
    const std::regex uo(R"((\d+) underflows, (\d+) overflows)");
    for (const auto &l : b.lines()) {
        std::smatch m;
        if (std::regex_search(l, m, uo)) {
            underflows = std::stol(m[1]);
            overflows = std::stol(m[2]);
        }
    }
    size_t trouble = 0;
    for (const auto *p : {&a, &b})
        for (const auto &l : p->lines())
            if (l.find("lost") != std::string::npos || l.rfind("error:", 0) == 0 ||
                l.find("lanout~: send") != std::string::npos) {
                if (trouble++ < 10) fprintf(stderr, "soak: %s\n", l.c_str());
            }
    const double expected = (seconds - 2) * sr;  // polled span, less one poll period
    printf("soak %s %d channels %s, %.0f s: %lld samples per channel checked (%lld in all), "
           "%ld wrong, %ld gaps, %ld underflows, %ld overflows, %zu trouble lines; "
           "RSS sender %ld -> %ld kB, receiver %ld -> %ld kB\n",
           udp ? "UDP" : "TCP", channels, is16 ? "16bit" : "float", seconds, checked,
           checked * channels, errors, gaps, underflows, overflows, trouble, rss_a0, rss_a1,
           rss_b0, rss_b1);
    ok = ok && errors == 0 && gaps == 0 && trouble == 0 && overflows == 0 && checked > 0.9 * expected;
    if (!ok) printf("soak: FAILED\n");
    return ok ? 0 : 1;
}
