// The install puts both objects, every help and example patch, README.md
// and LICENSE into one folder where Pd finds them, and the objects it loads
// from there print the version the build was made with and stream. Like
// every real-Pd test this runs on each Pd host (tests/pd_hosts.cmake): the
// same installed binaries, built against one Pd's headers, in each Pd.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pd_process.h"
#include "stream_demo.h"

using namespace std::chrono_literals;

namespace {

std::string two_objects_patch(const std::string &declare, int port)
{
    return "#N canvas 0 0 400 300 12;\n" + declare +
           "#X obj 10 10 lanout~ 2;\n"
           "#X obj 10 40 lanin~ " + std::to_string(port) + " 2;\n";
}

void expect_clean(const pdtest::PdProcess &pd)
{
    EXPECT_EQ(pd.count("couldn't create"), 0u) << pd.console();
    EXPECT_EQ(pd.count("error:"), 0u) << pd.console();
}

// Installs the build into prefix; returns the objects' folder, or "".
std::string install_into(const pdtest::TempDir &prefix)
{
    const std::string cmd = std::string("\"") + CMAKE_COMMAND_PATH + "\" --install \"" + BINARY_DIR +
                            "\" --prefix \"" + prefix.path() + "\" >/dev/null";
    if (std::system(cmd.c_str()) != 0) return "";
    return prefix.file("lanaudio");
}

std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Install, IntoAPrefixFoundByPathAndByDeclare)
{
    pdtest::TempDir prefix;
    const std::string folder = install_into(prefix);
    ASSERT_FALSE(folder.empty()) << "cmake --install failed";
    for (const char *f : {"lanout~.pd_linux", "lanin~.pd_linux", "README.md", "LICENSE"})
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + f)) << f;
    size_t patches = 0;
    for (const auto &p : std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/help")) {
        if (p.path().extension() != ".pd") continue;
        ++patches;
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + p.path().filename().string())) << p.path();
    }
    EXPECT_GT(patches, 0u);

    struct Case {
        const char *how;
        bool by_path;
    };
    for (const Case c : {Case{"-path", true}, Case{"declare", false}}) {
        SCOPED_TRACE(c.how);
        pdtest::TempDir dir;
        const std::string declare = c.by_path ? "" : "#X declare -path " + folder + ";\n";
        dir.write("objects.pd", two_objects_patch(declare, pdtest::free_port()));
        pdtest::PdOptions o{.patches = {dir.file("objects.pd")}, .extra_args = {"-r", "48000"}};
        if (c.by_path) o.search_paths = {folder};
        pdtest::PdProcess pd(o);
        ASSERT_TRUE(pd.start()) << pd.console();
        EXPECT_EQ(pd.count(std::string("lanout~ v") + LANAUDIO_VERSION_STRING + ","), 1u) << pd.console();
        EXPECT_EQ(pd.count(std::string("lanin~ v") + LANAUDIO_VERSION_STRING + ":"), 1u);
        expect_clean(pd);
    }
}

// The installed objects themselves, not the build's: a stream from one Pd
// to another and back through them arrives sample for sample.
TEST(Install, TheInstalledObjectsStreamBetweenTwoPds)
{
    pdtest::TempDir prefix;
    const std::string folder = install_into(prefix);
    ASSERT_FALSE(folder.empty()) << "cmake --install failed";
    for (const char *f : {"lanout~.pd_linux", "lanin~.pd_linux"}) {
        const std::string installed = file_bytes(folder + "/" + f);
        EXPECT_FALSE(installed.empty()) << f;
        EXPECT_EQ(installed, file_bytes(std::string(PLUGIN_DIR) + "/" + f)) << f << " is the build's";
    }

    pdtest::TempDir out;
    demo::Options o;
    o.channels = 8;
    o.seconds = 3;
    o.plugin_dir = folder;
    o.out_dir = out.path();
    const demo::Report r = demo::run(o);
    std::string console;
    for (const auto &l : r.console_b) console += "B: " + l + "\n";
    for (const auto &l : r.console_a) console += "A: " + l + "\n";
    ASSERT_TRUE(r.ok) << r.failure << "\n" << console;
    EXPECT_TRUE(r.exact);
    EXPECT_GT(r.samples_checked, static_cast<size_t>(2 * o.sample_rate)) << "at least 2 s compared";
    EXPECT_EQ(r.frames_lost, 0);
    EXPECT_TRUE(r.errors.empty()) << console;
    // Loaded from the installed folder, by the version this build made.
    for (const auto *lines : {&r.console_a, &r.console_b}) {
        size_t banners = 0;
        for (const auto &l : *lines)
            if (l.find(std::string("lanout~ v") + LANAUDIO_VERSION_STRING + ",") != std::string::npos) banners++;
        EXPECT_EQ(banners, 1u) << console;
    }
}

}  // namespace
