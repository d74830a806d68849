// Prints what hostile peers do to a receiving Pd, for one or two folders
// of plug-ins side by side (e.g. a build before and after a change):
// console lines per second of each flood, the longest gap of a [metro 10]
// in a Pd whose slow GUI reads its console during a bad-datagram flood,
// and what a healthy Pd-to-Pd stream played while an idle intruder, then
// a burst of 1000 connections, came at its receiver.
//
// hostile_figures [--flood S] [--metro-flood S] [--gui-rate BYTES/S]
//                 [--burst-hold S] [--skip floods,metro,intruder,burst]
//                 LABEL=PLUGIN_DIR [LABEL=PLUGIN_DIR]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "peer_safety.h"

namespace {

// The label and folder of one LABEL=PLUGIN_DIR argument, with the results measured for it. floods
// is filled in the order of peers::floods(), which lets the final table pick a result by index; a
// part that is skipped keeps its default value and gets no row.
struct Run {
    std::string label, plugins;
    std::vector<peers::FloodResult> floods;
    peers::MetroResult metro;
    peers::StreamResult intruder, burst;
};

std::string lines_per_second(const peers::FloodResult &f)
{
    if (!f.ok) return "failed";
    char b[64];
    snprintf(b, sizeof b, "%.1f", f.per_second());
    return b;
}

// A metro marked "(stopped)" had no tick in the last second of the watch. Its gap then runs to the
// end of the watch, so the real silence may have been longer than the figure.
std::string gap(const peers::MetroResult &m)
{
    if (!m.ok) return "failed";
    char b[96];
    snprintf(b, sizeof b, "%.0f ms%s", m.longest_gap_ms, m.stopped_at_end ? " (stopped)" : "");
    return b;
}

std::string played(const peers::StreamResult &s)
{
    if (!s.ok) return "failed";
    char b[160];
    // A silent period is 512 samples at 48 kHz, about 10.7 ms, so 94 periods print as 1.00 s. The
    // underflow counter had a value before the intrusion began, hence the difference of two
    // readings.
    snprintf(b, sizeof b, "silent %.2f of %.1f s, %ld underflows; sender %s",
             static_cast<double>(s.silent_periods) * 512 / 48000, s.watched_seconds,
             s.underflows_after - s.underflows_before,
             s.sender_connected ? "connected" : "disconnected");
    return b;
}

// Widths are minimums: a longer text is not cut but pushes the rest of its row to the right. Rows
// go to stdout and progress to stderr, so the table can be redirected on its own.
void row(const std::string &name, const std::vector<std::string> &cells)
{
    printf("%-40s", name.c_str());
    for (const std::string &c : cells) printf(" | %-44s", c.c_str());
    printf("\n");
}

}  // namespace

int main(int argc, char **argv)
{
    double flood = 5, metro_flood = 20, metro_tail = 10, gui_rate = 200e3, burst_hold = 20;
    std::string skip;
    std::vector<Run> runs;
    // Options are matched first; another word with a '=' in it is a run, split at the first one,
    // so "new=/tmp/a=b" gives the label new and the folder /tmp/a=b.
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Takes the following argument and moves the loop's own i past it, so it is not parsed
        // again as an option. An option that ends the command line exits with status 2; the ""
        // only gives both branches a common type.
        auto value = [&] { return i + 1 < argc ? argv[++i] : (exit(2), ""); };
        if (a == "--flood") flood = atof(value());
        else if (a == "--metro-flood") metro_flood = atof(value());
        else if (a == "--metro-tail") metro_tail = atof(value());
        else if (a == "--gui-rate") gui_rate = atof(value());
        else if (a == "--burst-hold") burst_hold = atof(value());
        else if (a == "--skip") skip = value();
        else if (a.find('=') != std::string::npos)
            runs.push_back({a.substr(0, a.find('=')), a.substr(a.find('=') + 1), {}, {}, {}, {}});
        else {
            fprintf(stderr, "usage: %s [options] LABEL=PLUGIN_DIR [LABEL=PLUGIN_DIR]\n", argv[0]);
            return 2;
        }
    }
    if (runs.empty()) {
        fprintf(stderr, "usage: %s [options] LABEL=PLUGIN_DIR [LABEL=PLUGIN_DIR]\n", argv[0]);
        return 2;
    }
    // A thousand clients at once.
    rlimit r;
    getrlimit(RLIMIT_NOFILE, &r);
    // Raising the soft limit as far as the hard one needs no privilege. It is done before a Pd
    // starts because child processes inherit the limit, and the burst needs descriptors at both
    // ends.
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);

    // A plain substring search, so the separator in "floods,burst" is of no importance and an
    // unknown word skips nothing. The same four flags gate the measuring and the table rows, which
    // keeps them in step.
    const bool floods = skip.find("floods") == std::string::npos;
    const bool metro = skip.find("metro") == std::string::npos;
    const bool intruder = skip.find("intruder") == std::string::npos;
    const bool burst = skip.find("burst") == std::string::npos;
    for (Run &run : runs) {
        fprintf(stderr, "== %s: %s\n", run.label.c_str(), run.plugins.c_str());
        if (floods)
            for (const peers::Flood &f : peers::floods()) {
                fprintf(stderr, "flood: %s, %g s\n", f.name, flood);
                // Stored even when the flood failed: leaving one out would shift the later results
                // against the names in the table.
                run.floods.push_back(peers::run_flood(f, peers::Seconds(flood), run.plugins));
                const peers::FloodResult &res = run.floods.back();
                if (!res.ok) fprintf(stderr, "  failed: %s\n", res.failure.c_str());
                fprintf(stderr, "  %zu lines in %.2f s; the first ones:\n", res.lines, res.seconds);
                for (size_t l = 0; l < res.seen.size() && l < 12; l++)
                    fprintf(stderr, "    %s\n", res.seen[l].c_str());
            }
        if (metro) {
            fprintf(stderr, "metro with a GUI reading %g B/s, %g s bad-datagram flood\n", gui_rate,
                    metro_flood);
            run.metro = peers::run_metro_under_flood(run.plugins, peers::Seconds(metro_flood),
                                                     peers::Seconds(metro_tail), gui_rate);
            const peers::MetroResult &m = run.metro;
            if (!m.ok) fprintf(stderr, "  failed: %s\n", m.failure.c_str());
            // A run that failed early has not sized per_quarter, so its size is checked before it
            // is indexed.
            fprintf(stderr, "  ticks: %zu in the second before, %zu during (quarters %zu %zu %zu %zu), GUI read %zu bytes\n",
                    m.ticks_before, m.ticks_during, m.per_quarter.size() == 4 ? m.per_quarter[0] : 0,
                    m.per_quarter.size() == 4 ? m.per_quarter[1] : 0,
                    m.per_quarter.size() == 4 ? m.per_quarter[2] : 0,
                    m.per_quarter.size() == 4 ? m.per_quarter[3] : 0, m.gui_bytes);
        }
        auto tell = [](const char *what, const peers::StreamResult &s) {
            fprintf(stderr, "%s: %s\n", what, s.ok ? "" : s.failure.c_str());
            fprintf(stderr, "  underflows %ld -> %ld, frames %ld -> %ld, silent periods %ld in %.1f s, "
                    "receiver's new connections %zu, burst through %zu, sender's drops %zu\n",
                    s.underflows_before, s.underflows_after, s.packets_before, s.packets_after,
                    s.silent_periods, s.watched_seconds, s.receiver_new_connections, s.burst_connected,
                    s.sender_drops);
            // Only the burst run sets burst_connected, so a count above zero selects the burst's
            // wording.
            fprintf(stderr, "  the receiver closed: %s\n",
                    s.burst_connected ? (std::to_string(s.burst_closed) + " of the burst").c_str()
                                      : s.intruder_closed ? "the intruder" : "not the intruder");
            for (const std::string &l : s.sender_errors) fprintf(stderr, "  sender: %s\n", l.c_str());
        };
        if (intruder) {
            // The table's row name repeats these 6 s and 2 s as text, so change them together.
            run.intruder = peers::run_stream_with_intruders(peers::Intrusion::idle_intruder, run.plugins,
                                                            peers::Seconds(6), peers::Seconds(2));
            tell("idle intruder held 6 s", run.intruder);
        }
        if (burst) {
            // The hold is an upper bound, as the burst ends early once the receiver has closed
            // each client; hence the "<=" in its row name.
            run.burst = peers::run_stream_with_intruders(peers::Intrusion::burst_of_1000, run.plugins,
                                                         peers::Seconds(burst_hold), peers::Seconds(2));
            tell("burst of 1000 connections", run.burst);
        }
    }

    // The table waits until the runs are over so that each folder gets a column beside the others.
    std::vector<std::string> head;
    for (const Run &run : runs) head.push_back(run.label);
    printf("\n");
    row("case", head);
    if (floods)
        for (size_t i = 0; i < peers::floods().size(); i++) {
            std::vector<std::string> cells;
            for (const Run &run : runs) cells.push_back(lines_per_second(run.floods[i]) + " lines/s");
            row(peers::floods()[i].name, cells);
        }
    if (metro) {
        std::vector<std::string> cells;
        for (const Run &run : runs) cells.push_back(gap(run.metro));
        char name[80];
        // The rate is given in bytes: 200e3 prints as 200 KB/s.
        snprintf(name, sizeof name, "metro 10 gap, GUI %g KB/s, %g s flood", gui_rate / 1000, metro_flood);
        row(name, cells);
    }
    if (intruder) {
        std::vector<std::string> cells;
        for (const Run &run : runs) cells.push_back(played(run.intruder));
        row("idle intruder (6 s + 2 s)", cells);
    }
    if (burst) {
        std::vector<std::string> cells;
        for (const Run &run : runs) cells.push_back(played(run.burst));
        char name[80];
        snprintf(name, sizeof name, "1000 connections (<= %g s + 2 s)", burst_hold);
        row(name, cells);
    }
    return 0;
}
