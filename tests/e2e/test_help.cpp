// The help patches and the two-machine examples open in real Pd without a
// single error, and play: each help's example connects its own sender to its
// own receiver on a port it picks at load, also when the help is opened twice
// in one Pd or next to the other object's help; the example pair streams from
// one Pd to another once their host and port are filled in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pd_process.h"

using namespace std::chrono_literals;

namespace {

const std::string kHelpDir = std::string(SOURCE_DIR) + "/help";

void expect_clean(const pdtest::PdProcess &pd)
{
    EXPECT_EQ(pd.count("couldn't create"), 0u) << pd.console();
    EXPECT_EQ(pd.count("error:"), 0u) << pd.console();
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the patch's main canvas holds, in Pd's own numbering (what
// "connect" messages count): one entry per box, a subpatch being one box.
std::vector<std::string> top_level_boxes(const std::string &patch_text)
{
    std::vector<std::string> boxes;
    std::string record;
    int depth = 0;
    std::istringstream in(patch_text);
    for (std::string line; std::getline(in, line);) {
        record += (record.empty() ? "" : " ") + line;
        // A record ends with a ';' that is not an escaped one.
        if (record.size() < 1 || record.back() != ';' ||
            (record.size() >= 2 && record[record.size() - 2] == '\\'))
            continue;
        if (record.starts_with("#N canvas")) {
            depth++;
        } else if (record.starts_with("#X restore")) {
            depth--;
            if (depth == 1) boxes.push_back(record);
        } else if (depth == 1 && std::regex_search(record, std::regex(
                                     "^#X (obj|msg|text|floatatom|symbolatom|listbox) "))) {
            boxes.push_back(record);
        }
        record.clear();
    }
    return boxes;
}

// The index of the first box whose text (after the position) starts with `text`.
int box_index(const std::vector<std::string> &boxes, const std::string &kind, const std::string &text)
{
    const std::regex re("^#X " + kind + " -?[0-9]+ -?[0-9]+ (.*)$");
    for (size_t i = 0; i < boxes.size(); i++) {
        std::smatch m;
        if (std::regex_match(boxes[i], m, re) && m[1].str().starts_with(text)) return static_cast<int>(i);
    }
    return -1;
}

// A level meter put into every open copy of a patch (all copies take the
// canvas's messages): it prints "help-level-<$0>: 1" once the signal at
// the given outlet of box `source` is louder than -50 dB, one line per copy.
std::string probe_level(const std::string &canvas, int boxes, int source, int outlet)
{
    const std::string c = "pd-" + canvas;
    const int env = boxes, gate = boxes + 1, change = boxes + 2, print = boxes + 3;
    std::ostringstream s;
    s << c << " obj 20 2000 env~;\n"
      << c << " obj 20 2030 > 50;\n"
      << c << " obj 20 2060 change;\n"
      << c << " obj 20 2090 print help-level-\\$0;\n"
      << c << " connect " << source << " " << outlet << " " << env << " 0;\n"
      << c << " connect " << env << " 0 " << gate << " 0;\n"
      << c << " connect " << gate << " 0 " << change << " 0;\n"
      << c << " connect " << change << " 0 " << print << " 0;\n";
    return s.str();
}

// The copies (their $0) that have said their example plays.
std::set<std::string> copies_playing(const pdtest::PdProcess &pd)
{
    std::set<std::string> copies;
    const std::regex re("help-level-([0-9]+): 1");
    for (const auto &line : pd.lines()) {
        std::smatch m;
        if (std::regex_search(line, m, re)) copies.insert(m[1]);
    }
    return copies;
}

std::vector<int> connected_ports(const pdtest::PdProcess &pd)
{
    std::vector<int> ports;
    const std::regex re("lanout~: connected host localhost on port ([0-9]+)");
    for (const auto &line : pd.lines()) {
        std::smatch m;
        if (std::regex_search(line, m, re)) ports.push_back(std::stoi(m[1]));
    }
    return ports;
}

// The help patches as shipped but for the port their receiver is made on:
// a help takes a fixed one for the moment it loads, these copies one that is
// free now (the port each then picks at load is the help's own doing).
class HelpCopies {
public:
    HelpCopies()
    {
        const std::vector<int> ports = pdtest::free_ports(2);
        const std::regex made("(#X obj [0-9]+ [0-9]+ lanin~ )([0-9]+)");
        for (size_t i = 0; i < 2; i++) {
            const std::string help = i == 0 ? "lanout~-help.pd" : "lanin~-help.pd";
            const std::string text = read_file(kHelpDir + "/" + help);
            std::smatch m;
            EXPECT_TRUE(std::regex_search(text, m, made)) << help;
            made_on_[help] = ports[i];
            dir_.write(help, m.prefix().str() + m[1].str() + std::to_string(ports[i]) + m.suffix().str());
        }
    }
    const std::string &dir() const { return dir_.path(); }
    std::string file(const std::string &help) const { return dir_.file(help); }
    int made_on(const std::string &help) const { return made_on_.at(help); }

private:
    pdtest::TempDir dir_;
    std::map<std::string, int> made_on_;
};

// Pd already opened with the first help of `helps`; opens the others the way
// the GUI's Help and Open do (another copy each time, unlike -open), turns
// DSP on and expects every copy's example to play on a port of its own.
void expect_every_copy_plays(pdtest::PdProcess &pd, const HelpCopies &copies,
                             const std::vector<std::string> &helps)
{
    ASSERT_TRUE(pd.wait_for_count("lanout~: connected host localhost on port", 1, 10s)) << pd.console();
    for (size_t i = 1; i < helps.size(); i++) {
        pd.send("pd open " + helps[i] + " " + copies.dir() + ";");
        ASSERT_TRUE(pd.wait_for_count("lanout~: connected host localhost on port", i + 1, 10s))
            << pd.console();
    }
    const std::vector<int> ports = connected_ports(pd);
    ASSERT_EQ(ports.size(), helps.size()) << pd.console();
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), ports.size()) << pd.console();
    for (const int port : ports) {
        EXPECT_GE(port, 61000);
        EXPECT_LE(port, 64899);
    }

    // One probe per help file: it lands in each open copy of that file.
    for (const std::string &help : std::set<std::string>(helps.begin(), helps.end())) {
        const auto boxes = top_level_boxes(read_file(copies.file(help)));
        const int lanin = box_index(boxes, "obj", "lanin~ ");
        ASSERT_GE(lanin, 0) << help;
        pd.send(probe_level(help, static_cast<int>(boxes.size()), lanin, 0));
    }
    pd.send("pd dsp 1;");
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (copies_playing(pd).size() < helps.size() && std::chrono::steady_clock::now() < deadline)
        pd.wait_for("help-level-", 200ms);
    EXPECT_EQ(copies_playing(pd).size(), helps.size()) << pd.console();
    // Each receiver kept its own sender: none was replaced by another
    // copy's sender (which the receiver would say).
    EXPECT_EQ(pd.count("lanin~: new connection"), 0u) << pd.console();
    pd.send("pd dsp 0;");
    expect_clean(pd);
}

TEST(HelpPatch, EachOpensCleanAndItsExamplePlays)
{
    const HelpCopies copies;
    for (const char *help : {"lanout~-help.pd", "lanin~-help.pd"}) {
        SCOPED_TRACE(help);
        pdtest::PdProcess pd({.search_paths = {PLUGIN_DIR},
                              .patches = {copies.file(help)},
                              .extra_args = {"-r", "48000"}});
        ASSERT_TRUE(pd.start()) << pd.console();
        expect_every_copy_plays(pd, copies, {help});
    }
}

TEST(HelpPatch, EveryCopyPlaysOpenedTwiceOrNextToTheOther)
{
    const std::vector<std::vector<std::string>> cases = {
        {"lanout~-help.pd", "lanout~-help.pd"},
        {"lanin~-help.pd", "lanin~-help.pd"},
        {"lanout~-help.pd", "lanin~-help.pd"},
        {"lanin~-help.pd", "lanout~-help.pd", "lanin~-help.pd", "lanout~-help.pd"},
    };
    const HelpCopies copies;
    for (const auto &helps : cases) {
        SCOPED_TRACE(helps.size() == 2 ? helps[0] + " + " + helps[1] : "four copies");
        pdtest::PdProcess pd({.search_paths = {PLUGIN_DIR},
                              .patches = {copies.file(helps[0])},
                              .extra_args = {"-r", "48000"}});
        ASSERT_TRUE(pd.start()) << pd.console();
        expect_every_copy_plays(pd, copies, helps);
    }
}

// Right-click -> Help on each object opens that object's own help, found
// next to the plug-ins as an install or the package lays them out.
TEST(HelpPatch, EachObjectsHelpIsItsOwn)
{
    const HelpCopies copies;  // its folder gets the plug-ins too
    for (const auto &f : std::filesystem::directory_iterator(PLUGIN_DIR))
        if (f.path().extension() == ".pd_linux")
            std::filesystem::copy_file(f.path(), copies.file(f.path().filename().string()));

    struct Case {
        std::string box;   // the box clicked
        const char *help;  // what must open
    };
    int port = pdtest::free_port();
    while (port == copies.made_on("lanin~-help.pd") || port == copies.made_on("lanout~-help.pd"))
        port = pdtest::free_port();
    for (const Case &c : {Case{"lanin~ " + std::to_string(port) + " 2", "lanin~-help.pd"},
                          Case{"lanout~ 2", "lanout~-help.pd"}}) {
        SCOPED_TRACE(c.box);
        // The help's receiver says its first port when it is made.
        const std::string opened = "listening to port number " + std::to_string(copies.made_on(c.help));
        pdtest::TempDir dir;
        dir.write("objects.pd", "#N canvas 0 0 400 300 12;\n#X obj 10 10 " + c.box + ";\n");
        pdtest::PdProcess pd({.search_paths = {copies.dir()},
                              .patches = {dir.file("objects.pd")},
                              .extra_args = {"-r", "48000"}});
        ASSERT_TRUE(pd.start()) << pd.console();
        EXPECT_EQ(pd.count(opened), 0u);
        // What the GUI sends for the popup menu's "Help" on the box.
        pd.send("pd-objects.pd done-popup 2 15 15;");
        EXPECT_TRUE(pd.wait_for(opened, 10s)) << pd.console();
        EXPECT_TRUE(pd.wait_for("lanout~: connected host localhost on port", 10s)) << pd.console();
        expect_clean(pd);
    }
}

// A copy of an example with the host and port a user would type in.
std::string edited_example(const pdtest::TempDir &dir, const std::string &name, int port)
{
    std::string text = read_file(kHelpDir + "/" + name);
    EXPECT_NE(text.find("8000"), std::string::npos) << name;
    text = std::regex_replace(text, std::regex("\\b8000\\b"), std::to_string(port));
    text = std::regex_replace(text, std::regex("studio-pc\\.local"), "localhost");
    dir.write(name, text);
    return dir.file(name);
}

// A [r name] wired to a box of the patch: "name bang;" then does what a
// click on that message box does.
std::string clickable(const std::string &canvas, int boxes, int target, const std::string &name)
{
    return "pd-" + canvas + " obj 20 2000 r " + name + ";\n" + "pd-" + canvas + " connect " +
           std::to_string(boxes) + " 0 " + std::to_string(target) + " 0;\n";
}

// Clicking an example's name in a help opens that example from the
// help's folder (the sending one here: the receiving one takes its port).
TEST(HelpPatch, AClickOnAnExamplesNameOpensIt)
{
    pdtest::TempDir dir;  // a help and the example next to it, as installed
    dir.write("example-send.pd", read_file(kHelpDir + "/example-send.pd"));
    const HelpCopies copies;
    for (const char *help : {"lanout~-help.pd", "lanin~-help.pd"}) {
        SCOPED_TRACE(help);
        dir.write(help, read_file(copies.file(help)));
        pdtest::PdProcess pd({.search_paths = {PLUGIN_DIR},
                              .patches = {dir.file(help)},
                              .extra_args = {"-r", "48000"}});
        ASSERT_TRUE(pd.start()) << pd.console();
        const auto boxes = top_level_boxes(read_file(dir.file(help)));
        const int name = box_index(boxes, "msg", "example-send.pd");
        ASSERT_GE(name, 0);
        pd.send(clickable(help, static_cast<int>(boxes.size()), name, "probe-open") + "probe-open bang;");
        // The example's canvas is there once it takes messages.
        const int example_boxes =
            static_cast<int>(top_level_boxes(read_file(dir.file("example-send.pd"))).size());
        pd.send("pd-example-send.pd obj 20 2000 r probe-opened;\n"
                "pd-example-send.pd obj 20 2030 print opened;\n"
                "pd-example-send.pd connect " + std::to_string(example_boxes) + " 0 " +
                std::to_string(example_boxes + 1) + " 0;\nprobe-opened bang;\n");
        EXPECT_TRUE(pd.wait_for("opened: bang", 10s)) << pd.console();
        expect_clean(pd);
    }
}

TEST(HelpPatch, TheTwoMachineExamplesStreamFromOnePdToAnother)
{
    const int port = pdtest::free_port();
    pdtest::TempDir dir;
    const std::string receive = edited_example(dir, "example-receive.pd", port);
    const std::string send = edited_example(dir, "example-send.pd", port);

    pdtest::PdProcess rx({.search_paths = {PLUGIN_DIR}, .patches = {receive}, .extra_args = {"-r", "48000"}});
    ASSERT_TRUE(rx.start()) << rx.console();
    ASSERT_TRUE(rx.wait_for("listening to port number " + std::to_string(port), 5s)) << rx.console();
    pdtest::PdProcess tx({.search_paths = {PLUGIN_DIR}, .patches = {send}, .extra_args = {"-r", "48000"}});
    ASSERT_TRUE(tx.start()) << tx.console();

    const auto tx_boxes = top_level_boxes(read_file(send));
    const int connect = box_index(tx_boxes, "msg", "connect localhost " + std::to_string(port));
    ASSERT_GE(connect, 0);
    tx.send("pd dsp 1;");
    rx.send("pd dsp 1;");
    tx.send(clickable("example-send.pd", static_cast<int>(tx_boxes.size()), connect, "probe-connect") +
            "probe-connect bang;");
    EXPECT_TRUE(tx.wait_for("lanout~: connected host localhost on port " + std::to_string(port), 10s))
        << tx.console();

    // Frames arrive: the receiver's [print( counts them.
    const auto rx_boxes = top_level_boxes(read_file(receive));
    const int print = box_index(rx_boxes, "msg", "print");
    ASSERT_GE(print, 0);
    rx.send(clickable("example-receive.pd", static_cast<int>(rx_boxes.size()), print, "probe-print"));
    const std::regex packets("packets = ([0-9]+)");
    int received = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received == 0 && std::chrono::steady_clock::now() < deadline) {
        const size_t before = rx.count("packets = ");
        rx.send("probe-print bang;");
        ASSERT_TRUE(rx.wait_for_count("packets = ", before + 1, 5s)) << rx.console();
        for (const auto &line : rx.lines()) {
            std::smatch m;
            if (std::regex_search(line, m, packets)) received = std::stoi(m[1]);
        }
        if (received == 0) std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(received, 0) << rx.console();
    tx.send("pd dsp 0;");
    rx.send("pd dsp 0;");
    expect_clean(tx);
    expect_clean(rx);
}

}  // namespace
