// scripts/package makes the archive a user unzips into their externals
// folder (or installs with Pd's package manager): named after the version
// the banners print, its digest beside it, one lanaudio/ folder with both
// plug-ins, every help and example patch, README.md and LICENSE. Unpacked
// anywhere, its help opens in a real Pd without an error and plays.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pd_process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string shell_quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct Output {
    int status;
    std::string out;
};

Output run_command(const std::string &command)
{
    Output r{-1, {}};
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(command.c_str(), "r"), pclose);
    if (!p) return r;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p.get())) r.out.append(buf, n);
    r.status = pclose(p.release());
    return r;
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string contents(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Deken's name for this machine's processor, as far as the test machines go.
std::string deken_cpu()
{
    utsname u{};
    uname(&u);
    const std::string m = u.machine;
    if (m == "x86_64") return "amd64";
    if (m == "aarch64") return "arm64";
    return m;
}

// What the package must hold under lanaudio/: the plug-ins, README, LICENSE
// and whatever patches help/ has now.
std::set<std::string> expected_entries()
{
    std::set<std::string> e = {"lanaudio/", "lanaudio/lanout~.pd_linux", "lanaudio/lanin~.pd_linux",
                               "lanaudio/README.md", "lanaudio/LICENSE"};
    for (const auto &f : fs::directory_iterator(std::string(SOURCE_DIR) + "/help"))
        if (f.path().extension() == ".pd") e.insert("lanaudio/" + f.path().filename().string());
    return e;
}

void expect_clean(const pdtest::PdProcess &pd)
{
    EXPECT_EQ(pd.count("couldn't create"), 0u) << pd.console();
    EXPECT_EQ(pd.count("error:"), 0u) << pd.console();
}

// The boxes of a patch's main canvas in Pd's own numbering (what its
// "connect" messages count), a subpatch being one box. Records may span
// lines; one ends at a ';' that is not escaped.
std::vector<std::string> top_level_boxes(const std::string &patch)
{
    static const std::regex box("^#X (obj|msg|text|floatatom|symbolatom|listbox) ");
    std::vector<std::string> boxes;
    std::string record;
    int depth = 0;
    std::istringstream in(patch);
    for (std::string line; std::getline(in, line);) {
        record += (record.empty() ? "" : " ") + line;
        const bool escaped = record.size() >= 2 && record[record.size() - 2] == '\\';
        if (record.empty() || record.back() != ';' || escaped) continue;
        if (record.starts_with("#N canvas"))
            depth++;
        else if (record.starts_with("#X restore") && --depth == 1)
            boxes.push_back(record);
        else if (depth == 1 && std::regex_search(record, box))
            boxes.push_back(record);
        record.clear();
    }
    return boxes;
}

// Messages that put a level meter into an open patch, fed by the first
// outlet of its [lanin~]: it prints "package-level: 1" once that signal is
// louder than -50 dB, the way the help patches' own test hears them play.
std::string level_probe(const std::string &canvas, const std::vector<std::string> &boxes)
{
    const std::string c = "pd-" + canvas + " ";
    int lanin = -1;
    const std::regex receiver("^#X obj -?[0-9]+ -?[0-9]+ lanin~ ");
    for (size_t i = 0; i < boxes.size() && lanin < 0; i++)
        if (std::regex_search(boxes[i], receiver)) lanin = static_cast<int>(i);
    if (lanin < 0) return "";
    const int env = static_cast<int>(boxes.size());
    std::ostringstream s;
    s << c << "obj 20 2000 env~;\n" << c << "obj 20 2030 > 50;\n" << c << "obj 20 2060 change;\n"
      << c << "obj 20 2090 print package-level;\n"
      << c << "connect " << lanin << " 0 " << env << " 0;\n"
      << c << "connect " << env << " 0 " << env + 1 << " 0;\n"
      << c << "connect " << env + 1 << " 0 " << env + 2 << " 0;\n"
      << c << "connect " << env + 2 << " 0 " << env + 3 << " 0;\n";
    return s.str();
}

// One package for the suite, made from the plug-ins this build has just
// built (no second build), and unpacked into a folder of its own.
class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        out_ = new pdtest::TempDir;
        unpacked_ = new pdtest::TempDir;
        const std::string script = std::string(SOURCE_DIR) + "/scripts/package";
        made_ = run_command("CMAKE=" + shell_quoted(CMAKE_COMMAND_PATH) + " " + shell_quoted(script) +
                            " --no-build --build " + shell_quoted(BINARY_DIR) + " --out " +
                            shell_quoted(out_->path()) + " 2>&1");
        archive_ = trimmed(made_.out);
        if (made_.status == 0)
            unzipped_ = run_command("python3 -m zipfile -e " + shell_quoted(archive_) + " " +
                                    shell_quoted(unpacked_->path()) + " 2>&1");
    }
    static void TearDownTestSuite()
    {
        delete out_;
        delete unpacked_;
    }
    void SetUp() override
    {
        ASSERT_EQ(made_.status, 0) << made_.out;
        ASSERT_EQ(unzipped_.status, 0) << unzipped_.out;
    }
    static std::string folder() { return unpacked_->file("lanaudio"); }

    static inline pdtest::TempDir *out_ = nullptr;
    static inline pdtest::TempDir *unpacked_ = nullptr;
    static inline Output made_{-1, {}};
    static inline Output unzipped_{-1, {}};
    static inline std::string archive_;
};

TEST_F(Package, IsNamedForTheVersionAndHoldsOneLanaudioFolder)
{
    EXPECT_EQ(fs::path(archive_).parent_path(), fs::path(out_->path()));
    EXPECT_EQ(fs::path(archive_).filename().string(),
              std::string("lanaudio[v") + LANAUDIO_VERSION_STRING + "](Linux-" + deken_cpu() + "-32).dek");

    // Beside it, the digest Pd's package manager checks it against.
    const Output sum = run_command("sha256sum " + shell_quoted(archive_));
    ASSERT_EQ(sum.status, 0) << sum.out;
    EXPECT_EQ(contents(archive_ + ".sha256"), sum.out.substr(0, 64) + "\n");

    const Output listing = run_command(
        "python3 -c 'import sys, zipfile; print(\"\\n\".join(zipfile.ZipFile(sys.argv[1]).namelist()))' " +
        shell_quoted(archive_));
    ASSERT_EQ(listing.status, 0) << listing.out;
    std::set<std::string> entries;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) {
            EXPECT_TRUE(entries.insert(line).second) << "twice: " << line;
        }
    EXPECT_EQ(entries, expected_entries());

    // The text files are the checkout's own, not stale copies.
    for (const std::string f : {"README.md", "LICENSE", "help/lanout~-help.pd"}) {
        SCOPED_TRACE(f);
        const fs::path packed = fs::path(folder()) / fs::path(f).filename();
        EXPECT_EQ(contents(packed), contents(fs::path(SOURCE_DIR) / f));
    }
    EXPECT_NE(contents(fs::path(folder()) / "LICENSE").find("BSD 3-Clause"), std::string::npos);
}

// A copy of a patch of the package whose [lanin~] is made on a port that
// is free now instead of the fixed one it ships with (8000, or the port a
// help holds for the moment it loads), so that nothing else on the machine
// can make it fail; the objects still come from the unpacked folder alone.
fs::path on_free_port(const fs::path &patch, const pdtest::TempDir &dir)
{
    const std::regex made("(#X obj [0-9]+ [0-9]+ lanin~ )([0-9]+)");
    const std::string text = contents(patch);
    std::smatch m;
    const std::string copy = std::regex_search(text, m, made)
                                 ? m.prefix().str() + m[1].str() + std::to_string(pdtest::free_port()) + m.suffix().str()
                                 : text;
    dir.write(patch.filename().string(), copy);
    return dir.file(patch.filename().string());
}

// Each help patch in the package, opened from the unpacked folder alone
// (nothing of the build on Pd's path): both objects load, nothing fails,
// and its example connects and plays.
TEST_F(Package, HelpOpensFromTheUnpackedFolderAndPlays)
{
    std::vector<fs::path> helps;
    for (const auto &f : fs::directory_iterator(folder()))
        if (f.path().filename().string().ends_with("-help.pd")) helps.push_back(f.path());
    std::sort(helps.begin(), helps.end());
    ASSERT_FALSE(helps.empty());
    for (const auto &help : helps) {
        SCOPED_TRACE(help.string());
        pdtest::TempDir dir;
        pdtest::PdProcess pd({.search_paths = {folder()},
                              .patches = {on_free_port(help, dir).string()},
                              .extra_args = {"-r", "48000"}});
        ASSERT_TRUE(pd.start()) << pd.console();
        EXPECT_EQ(pd.count(std::string("lanout~ v") + LANAUDIO_VERSION_STRING + ","), 1u) << pd.console();
        EXPECT_EQ(pd.count(std::string("lanin~ v") + LANAUDIO_VERSION_STRING + ":"), 1u) << pd.console();
        // Its example connects by itself on open, and plays once DSP is on.
        EXPECT_TRUE(pd.wait_for("lanout~: connected host localhost on port", 30s)) << pd.console();
        const std::string probe = level_probe(help.filename().string(), top_level_boxes(contents(help)));
        ASSERT_FALSE(probe.empty()) << "no [lanin~] in " << help;
        pd.send(probe + "pd dsp 1;");
        EXPECT_TRUE(pd.wait_for("package-level: 1", 30s)) << pd.console();
        pd.send("pd dsp 0;");
        expect_clean(pd);
    }
}

// The example patches open clean from the unpacked folder too.
TEST_F(Package, ExamplesOpenCleanFromTheUnpackedFolder)
{
    size_t examples = 0;
    for (const auto &f : fs::directory_iterator(folder())) {
        if (f.path().extension() != ".pd" || f.path().filename().string().ends_with("-help.pd")) continue;
        SCOPED_TRACE(f.path().string());
        ++examples;
        pdtest::TempDir dir;
        pdtest::PdProcess pd({.search_paths = {folder()},
                              .patches = {on_free_port(f.path(), dir).string()},
                              .extra_args = {"-r", "48000"}});
        ASSERT_TRUE(pd.start()) << pd.console();
        expect_clean(pd);
    }
    EXPECT_GT(examples, 0u);
}

}  // namespace
