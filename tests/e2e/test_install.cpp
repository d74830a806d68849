// The install puts both objects, every help and example patch, README.md
// and LICENSE into one folder where Pd finds them, and the objects it loads
// from there print the version the build was made with.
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

}  // namespace
