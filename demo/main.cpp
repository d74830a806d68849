// lanaudio-demo: streams between two headless Pd hosts and reports what
// arrived. Exits 1 when the audio did not arrive intact, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "stream_demo.h"

namespace {

// Returns the exit status for bad usage, so that main() can end with "return usage()".
int usage()
{
    fprintf(stderr,
            "usage: lanaudio-demo --plugins DIR [--udp] [--format float|16bit|8bit] [--channels N]\n"
            "                     [--seconds S] [--buffer F] [--frame N] [--sleepgrain MS]\n"
            "                     [--latency MS] [--switch-frame N] [--out DIR]\n");
    return 2;
}

}  // namespace

// Options are parsed first and checked afterwards, so a repeated option simply overrides the
// earlier one.
int main(int argc, char **argv)
{
    demo::Options o;
    o.out_dir = "demo-output";
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it. When an option is the last word there is
        // nothing to take: the null result makes its branch fail, and the chain ends in usage().
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--udp") o.udp = true;
        else if (a == "--tcp") o.udp = false;
        else if (a == "--format" && (v = value())) o.format = demo::format_code(v);
        else if (a == "--channels" && (v = value())) o.channels = atoi(v);
        else if (a == "--seconds" && (v = value())) o.seconds = atof(v);
        else if (a == "--buffer" && (v = value())) o.buffer = atof(v);
        else if (a == "--frame" && (v = value())) o.frame = atoi(v);
        else if (a == "--sleepgrain" && (v = value())) o.sleepgrain = atoi(v);
        else if (a == "--latency" && (v = value())) o.latency_ms = atof(v);
        else if (a == "--switch-frame" && (v = value())) o.switch_frame = atoi(v);
        else if (a == "--plugins" && (v = value())) o.plugin_dir = v;
        else if (a == "--out" && (v = value())) o.out_dir = v;
        else return usage();
    }
    // format_code() gives 0 for a name it does not know.
    if (o.format == 0) {
        fprintf(stderr, "--format takes float, 16bit or 8bit\n");
        return 2;
    }
    // atoi() turns text that is no number into 0, which this range rejects too.
    if (o.channels < 1 || o.channels > 32) {
        fprintf(stderr, "--channels takes 1 to 32\n");
        return 2;
    }
    if (o.seconds < 1 || o.seconds > 600) {
        fprintf(stderr, "--seconds takes 1 to 600\n");
        return 2;
    }
    // A power of two shares no bit with the number below it: 256 & 255 is 0, while 96 & 95 is 64
    // and is refused.
    if (o.frame < 1 || o.frame > 1024 || (o.frame & (o.frame - 1)) != 0) {
        fprintf(stderr, "--frame takes a power of two from 1 to 1024\n");
        return 2;
    }
    if (o.plugin_dir.empty()) return usage();
    printf("streaming %d channel%s of %s over %s for %g s ...\n", o.channels, o.channels == 1 ? "" : "s",
           demo::format_name(o.format), o.udp ? "UDP" : "TCP", o.seconds);
    // run() takes at least as long as the stream, so the line is pushed out now even when stdout
    // is a buffered pipe.
    fflush(stdout);
    const demo::Report r = demo::run(o);
    demo::print_report(o, r, stdout);
    return r.ok ? 0 : 1;
}
