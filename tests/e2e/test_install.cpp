// The install puts both objects and the help patch where Pd finds them;
// the help patch and the examples open without a single error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pd_process.h"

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

TEST(Install, IntoAPrefixFoundByPathAndByDeclare)
{
    pdtest::TempDir prefix;
    const std::string cmd = std::string("\"") + CMAKE_COMMAND_PATH + "\" --install \"" + BINARY_DIR +
                            "\" --prefix \"" + prefix.path() + "\" >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string folder = prefix.file("lanaudio");
    for (const char *f : {"lanout~.pd_linux", "lanin~.pd_linux", "lanout~-help.pd"})
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + f)) << f;

    struct Case {
        const char *how;
        bool by_path;
    };
    for (const Case c : {Case{"-path", true}, Case{"declare", false}}) {
        SCOPED_TRACE(c.how);
        pdtest::TempDir dir;
        const std::string declare = c.by_path ? "" : "#X declare -path " + folder + ";\n";
        dir.write("objects.pd", two_objects_patch(declare, pdtest::free_port()));
        pdtest::PdOptions o{.patches = {dir.file("objects.pd")}};
        if (c.by_path) o.search_paths = {folder};
        pdtest::PdProcess pd(o);
        ASSERT_TRUE(pd.start()) << pd.console();
        EXPECT_EQ(pd.count("lanout~ v1.0alpha11"), 1u) << pd.console();
        EXPECT_EQ(pd.count("lanin~ v1.0alpha11"), 1u);
        expect_clean(pd);
    }
}

TEST(HelpPatch, OpensCleanAndItsExamplePlays)
{
    pdtest::PdProcess pd({.search_paths = {PLUGIN_DIR},
                          .patches = {std::string(SOURCE_DIR) + "/help/lanout~-help.pd"}});
    ASSERT_TRUE(pd.start()) << pd.console();
    // It connects by itself on open.
    EXPECT_TRUE(pd.wait_for("lanout~: connected host localhost on port 49765", 5s)) << pd.console();
    pd.send("pd dsp 1;");
    std::this_thread::sleep_for(500ms);
    pd.send("pd-lanout~-help.pd dsp 0;");
    expect_clean(pd);
}

TEST(HelpPatch, ExamplesOpenClean)
{
    for (const char *example : {"example-tcp.pd", "example-udp-16bit.pd"}) {
        SCOPED_TRACE(example);
        pdtest::PdProcess pd({.search_paths = {PLUGIN_DIR},
                              .patches = {std::string(SOURCE_DIR) + "/help/" + example}});
        ASSERT_TRUE(pd.start()) << pd.console();
        expect_clean(pd);
    }
}

}  // namespace
