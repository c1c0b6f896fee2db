// `cmake --install` of the built tree into a temporary DESTDIR: exactly the
// tool, its manual page, its two shell completions, the README and the
// examples, in the places an administrator's tools look for them, and a
// binary that runs from there.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path source_dir = harness::source_dir;
const fs::path build_dir = fs::path(harness::sentrel_binary).parent_path();

using harness::find_program;
using harness::program_result;
using harness::run_program;

// Every entry under root that is not a directory, as a path relative to root.
std::set<std::string> files_under(const fs::path& root)
{
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory() || entry.is_symlink())
            files.insert(fs::relative(entry.path(), root).string());
    }
    return files;
}

TEST(Install, DestdirAndPrefixGetExactlyTheToolItsManualCompletionsAndDocumentation)
{
    const std::string cmake = find_program("cmake");
    if (cmake.empty())
        GTEST_SKIP() << "cmake is not on PATH";
    harness::temp_dir destdir;
    const std::string prefix = "/opt/sentrel-test";

    // Installing copies a handful of files; the deadline only catches a hang.
    const program_result install =
        run_program({cmake, "--install", build_dir.string(), "--prefix", prefix}, {"DESTDIR=" + destdir.path},
                    std::chrono::seconds(120));
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;

    const std::set<std::string> expected = {
        "opt/sentrel-test/sbin/sentrel",
        "opt/sentrel-test/share/man/man8/sentrel.8",
        "opt/sentrel-test/share/bash-completion/completions/sentrel",
        "opt/sentrel-test/share/zsh/site-functions/_sentrel",
        "opt/sentrel-test/share/doc/sentrel/README.md",
        "opt/sentrel-test/share/doc/sentrel/examples/worker.init",
        "opt/sentrel-test/share/doc/sentrel/examples/worker.service",
        "opt/sentrel-test/share/doc/sentrel/examples/worker-foreground.service",
        "opt/sentrel-test/share/doc/sentrel/examples/Dockerfile",
    };
    EXPECT_EQ(files_under(destdir.path), expected) << install.out;

    // The data files are the sources as they are; the binary is executable
    // by everyone and runs from its new place.
    const std::vector<std::pair<std::string, std::string>> copies = {
        {"man/sentrel.8", "share/man/man8/sentrel.8"},
        {"completions/sentrel", "share/bash-completion/completions/sentrel"},
        {"completions/_sentrel", "share/zsh/site-functions/_sentrel"},
        {"README.md", "share/doc/sentrel/README.md"},
        {"examples/worker.init", "share/doc/sentrel/examples/worker.init"},
        {"examples/worker.service", "share/doc/sentrel/examples/worker.service"},
        {"examples/worker-foreground.service", "share/doc/sentrel/examples/worker-foreground.service"},
        {"examples/Dockerfile", "share/doc/sentrel/examples/Dockerfile"},
    };
    const std::string installed_root = destdir.path + prefix + "/";
    for (const auto& [source, installed] : copies) {
        EXPECT_EQ(harness::read_file(installed_root + installed), harness::read_file((source_dir / source).string()))
            << installed;
    }
    const std::string binary = installed_root + "sbin/sentrel";
    struct stat info {};
    ASSERT_EQ(stat(binary.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0111, 0111u);

    const program_result help = run_program({binary, "-h"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err.rfind("usage: sentrel [-cfHrS]", 0), 0u) << help.err;
}

} // namespace
