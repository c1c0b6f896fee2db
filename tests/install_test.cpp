// `cmake --install` of the built tree into a temporary DESTDIR: exactly the
// tool, its manual page and its two shell completions, in the places an
// administrator's tools look for them, and a binary that runs from there.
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

const fs::path source_dir = fs::path(__FILE__).parent_path().parent_path();
const fs::path build_dir = fs::path(harness::sentrel_binary).parent_path();

std::string find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

struct program_result {
    int exit_code = -1; // -1 unless it exited normally
    std::string out;
    std::string err;
};

program_result run_program(const std::vector<std::string>& argv, std::vector<std::string> environment = {})
{
    harness::temp_dir capture;
    harness::run_options options;
    options.stdout_path = capture / "out";
    options.stderr_path = capture / "err";
    options.environment = std::move(environment);
    const pid_t pid = harness::spawn(argv, options);
    program_result result;
    // Installing copies a handful of files; the deadline only catches a hang.
    const auto status = harness::wait_for_exit(pid, std::chrono::seconds(120));
    if (!status)
        harness::kill_and_reap(pid);
    else if (WIFEXITED(*status))
        result.exit_code = WEXITSTATUS(*status);
    result.out = harness::read_file(options.stdout_path);
    result.err = harness::read_file(options.stderr_path);
    return result;
}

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

TEST(Install, DestdirAndPrefixGetExactlyTheToolItsManualAndCompletions)
{
    const std::string cmake = find_program("cmake");
    if (cmake.empty())
        GTEST_SKIP() << "cmake is not on PATH";
    harness::temp_dir destdir;
    const std::string prefix = "/opt/sentrel-test";

    const program_result install =
        run_program({cmake, "--install", build_dir.string(), "--prefix", prefix}, {"DESTDIR=" + destdir.path});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;

    const std::set<std::string> expected = {
        "opt/sentrel-test/sbin/sentrel",
        "opt/sentrel-test/share/man/man8/sentrel.8",
        "opt/sentrel-test/share/bash-completion/completions/sentrel",
        "opt/sentrel-test/share/zsh/site-functions/_sentrel",
    };
    EXPECT_EQ(files_under(destdir.path), expected) << install.out;

    // The data files are the sources as they are; the binary is executable
    // by everyone and runs from its new place.
    const std::vector<std::pair<std::string, std::string>> copies = {
        {"man/sentrel.8", "share/man/man8/sentrel.8"},
        {"completions/sentrel", "share/bash-completion/completions/sentrel"},
        {"completions/_sentrel", "share/zsh/site-functions/_sentrel"},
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
