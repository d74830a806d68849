// The real-Pd harness, proved with the host's own objects.
#include <gtest/gtest.h>

#include <chrono>

#include "pd_process.h"

using namespace std::chrono_literals;

namespace {

TEST(PdHarness, LoadsAPatchTakesMessagesAndStopsItself)
{
    pdtest::TempDir dir;
    // Connections name objects by their position in the file, counted from 0: r, +, print,
    // loadbang, print. So 41 passes from object 0 through "+ 1" to object 2, which prints 42.
    dir.write("probe.pd",
              "#N canvas 0 0 400 300 12;\n"
              "#X obj 10 10 r probe-in;\n"
              "#X obj 10 40 + 1;\n"
              "#X obj 10 70 print probe-out;\n"
              "#X obj 150 10 loadbang;\n"
              "#X obj 150 40 print probe-loaded;\n"
              "#X connect 0 0 1 0;\n"
              "#X connect 1 0 2 0;\n"
              "#X connect 3 0 4 0;\n");
    pdtest::PdProcess pd({.patches = {dir.file("probe.pd")}, .extra_args = {"-r", "48000"}});
    ASSERT_TRUE(pd.start()) << pd.console();
    // Counted without waiting, so start() may return only after the loadbang output has been
    // captured.
    EXPECT_EQ(pd.count("probe-loaded: bang"), 1u);
    ASSERT_TRUE(pd.send("probe-in 41;"));
    ASSERT_TRUE(pd.wait_for("probe-out: 42", 5s)) << pd.console();
    EXPECT_EQ(pd.stop(), 0);
    EXPECT_FALSE(pd.running());
}

TEST(PdHarness, ReportsMissingObjectsAndErrorsAsTheHostPrintsThem)
{
    pdtest::TempDir dir;
    // The object that can't be created still takes index 0, so "connect 1 0 2 0" joins r go to
    // list split.
    dir.write("broken.pd",
              "#N canvas 0 0 400 300 12;\n"
              "#X obj 10 10 no-such-object-here;\n"
              "#X obj 10 40 r go;\n"
              "#X obj 10 70 list split -1;\n"
              "#X connect 1 0 2 0;\n");
    pdtest::PdProcess pd({.patches = {dir.file("broken.pd")}, .extra_args = {"-r", "48000"}});
    ASSERT_TRUE(pd.start()) << pd.console();
    EXPECT_EQ(pd.count("no-such-object-here"), 1u) << pd.console();
    EXPECT_EQ(pd.count("... couldn't create"), 1u) << pd.console();
    EXPECT_EQ(pd.stop(), 0);
}

TEST(PdHarness, RunsDspInRealTimeAndRecordsAudio)
{
    pdtest::TempDir dir;
    const std::string wav = dir.file("out.wav");
    // Object 6, rpole~ 1, adds each input sample to its previous output. Fed with a constant 1 it
    // counts samples, and a bang to probe makes snapshot~ print the count.
    dir.write("tone.pd",
              "#N canvas 0 0 400 300 12;\n"
              "#X obj 10 10 sig~ 0.5;\n"
              "#X obj 10 40 writesf~ 1;\n"
              "#X obj 150 10 r rec;\n"
              "#X obj 200 100 sig~ 1;\n"
              "#X obj 10 100 r stop-rec;\n"
              "#X msg 10 130 stop;\n"
              "#X obj 200 130 rpole~ 1;\n"
              "#X obj 200 160 snapshot~;\n"
              "#X obj 300 130 r probe;\n"
              "#X obj 200 190 print samples;\n"
              "#X connect 0 0 1 0;\n"
              "#X connect 2 0 1 0;\n"
              "#X connect 4 0 5 0;\n"
              "#X connect 5 0 1 0;\n"
              "#X connect 3 0 6 0;\n"
              "#X connect 6 0 7 0;\n"
              "#X connect 8 0 7 0;\n"
              "#X connect 7 0 9 0;\n");
    // 13230 samples below are 0.3 s at this rate.
    pdtest::PdProcess pd({.patches = {dir.file("tone.pd")}, .extra_args = {"-r", "44100"}});
    ASSERT_TRUE(pd.start()) << pd.console();
    // The order matters: the file is opened and recording started before DSP runs, so the sample
    // count can't get ahead of the recording.
    ASSERT_TRUE(pd.send("rec open " + wav + "; rec start; pd dsp 1;"));
    // DSP runs at the pace of the clock: wait until it has counted 0.3 s.
    bool ran = false;
    // At most 100 rounds of 50 ms, so about 5 s before the test gives up.
    for (int i = 0; i < 100 && !ran; i++) {
        std::this_thread::sleep_for(50ms);
        pd.send("probe bang;");
        for (const auto &l : pd.lines())
            if (l.rfind("samples: ", 0) == 0 && std::stod(l.substr(9)) >= 13230) ran = true;
    }
    ASSERT_TRUE(ran) << pd.console();
    ASSERT_TRUE(pd.send("stop-rec bang; pd dsp 0;"));
    // writesf~ writes from its own thread, so it gets time to finish the file before Pd is
    // stopped.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pd.stop(), 0);
    FILE *f = fopen(wav.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fclose(f);
    // One channel at two bytes a sample gives 26460 bytes; with the 44 added, the file must be
    // larger than 26504 bytes.
    EXPECT_GT(size, 44 + 2 * 13230) << "0.3 s of 16-bit samples were written";
}

}  // namespace
