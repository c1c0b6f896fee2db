/*
 * Checks numbered log rotation against real files and the size parsing that goes with it. The
 * table-driven rotation tests fill a new directory from a name-to-contents map, run one rotation
 * through a descriptor for that directory, then compare the whole listing, so a stray, lost or
 * swapped file shows up as a difference. Other tests pass paths with AT_FDCWD, or bad arguments,
 * and look at errno. The size tests touch no files: they compare the error text returned, which is
 * null on success, and in one of them also the number stored.
 */
#include "supervise/rotation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>

#include "harness.h"
#include "options/values.h"

namespace {

using files = std::map<std::string, std::string>; // name in the directory -> contents

// Reads each entry as a file and does not descend, so it suits directories that hold plain files
// alone. The map orders names, which makes the result independent of the order in which the
// directory is listed.
files directory_contents(const std::string& path)
{
    files found;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        found[entry.path().filename().string()] = harness::read_file(entry.path().string());
    return found;
}

// Runs call on a new directory holding before, given as a descriptor;
// what it returned and what the directory holds afterwards.
template <typename Call> std::pair<int, files> in_directory(const files& before, Call call)
{
    harness::temp_dir dir;
    for (const auto& [name, content] : before)
        harness::write_file(dir / name, content);
    const int directory_fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A fatal ASSERT cannot be used in a function that returns a value, so after a failed open the
    // call still runs, with -1 as its directory.
    EXPECT_NE(directory_fd, -1) << std::strerror(errno);
    const int result = call(directory_fd);
    // close may overwrite errno, so the value left by the call is kept across it.
    const int error = errno;
    close(directory_fd);
    errno = error;
    return {result, directory_contents(dir.path)};
}

TEST(Rotate, ShiftsKeptCopies)
{
    struct Case {
        const char* what;
        files before;
        int keep;
        files after;
    };
    // With keep 3 and a full set, log.3 ("d") is dropped, then "c" moves to log.3, "b" to log.2
    // and "a" to log.1. A gap does not save the oldest: without log.2, "d" in log.3 still goes,
    // and two copies remain.
    const Case cases[] = {
        {"first rotation", {{"log", "a"}}, 3, {{"log.1", "a"}}},
        {"full set: the oldest goes",
         {{"log", "a"}, {"log.1", "b"}, {"log.2", "c"}, {"log.3", "d"}},
         3,
         {{"log.1", "a"}, {"log.2", "b"}, {"log.3", "c"}}},
        {"gap: copies above it move on, the oldest still goes",
         {{"log", "a"}, {"log.1", "b"}, {"log.3", "d"}},
         3,
         {{"log.1", "a"}, {"log.2", "b"}}},
        {"gap at the bottom", {{"log", "a"}, {"log.2", "c"}}, 3, {{"log.1", "a"}, {"log.3", "c"}}},
        {"file already moved away by another rotator",
         {{"log.1", "b"}, {"log.2", "c"}},
         3,
         {{"log.2", "b"}, {"log.3", "c"}}},
        {"nothing there at all", {}, 3, {}},
        {"keep 1", {{"log", "a"}, {"log.1", "b"}}, 1, {{"log.1", "a"}}},
        {"keep 0 removes the file", {{"log", "a"}, {"log.1", "b"}}, 0, {{"log.1", "b"}}},
        {"copies beyond keep and other names stay",
         {{"log", "a"}, {"log.5", "old"}, {"log.old", "x"}, {"log.1.gz", "z"}, {"other", "o"}, {"log1", "n"}},
         2,
         {{"log.1", "a"}, {"log.5", "old"}, {"log.old", "x"}, {"log.1.gz", "z"}, {"other", "o"}, {"log1", "n"}}},
        {"ten kept by default, numbers past one digit",
         {{"log", "0"}, {"log.1", "1"}, {"log.2", "2"}, {"log.3", "3"}, {"log.4", "4"}, {"log.5", "5"},
          {"log.6", "6"}, {"log.7", "7"}, {"log.8", "8"}, {"log.9", "9"}, {"log.10", "10"}},
         ROTATE_KEEP_DEFAULT,
         {{"log.1", "0"}, {"log.2", "1"}, {"log.3", "2"}, {"log.4", "3"}, {"log.5", "4"}, {"log.6", "5"},
          {"log.7", "6"}, {"log.8", "7"}, {"log.9", "8"}, {"log.10", "9"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [result, after] = in_directory(c.before, [&](int fd) { return rotate_files(fd, "log", c.keep); });
        // Zero is expected in every row, even for an empty directory: a missing file or copy is no
        // error.
        EXPECT_EQ(result, 0) << std::strerror(errno);
        EXPECT_EQ(after, c.after);
    }
}

// After its first rotation the supervisor knows how many copies it left
// and looks no higher: with a large keep most renames would find nothing.
TEST(Rotate, ShiftsOnlyTheCopiesAtOrBelowTheHighestKnownAndTellsTheNewHighest)
{
    struct Case {
        const char* what;
        files before;
        int keep;
        // The highest copy number the caller believes to exist; it may be out of date in either
        // direction.
        int highest;
        files after;
        // Expected return value: the highest copy number left by the shift, or 0 when it leaves
        // none.
        int highest_after;
    };
    // The returned number follows what was really moved, not the number passed in: told 5 with
    // just log.1 present, the call returns 2, not 6. An unexpected copy matters only when a rename
    // would land on it. Told 1, log.4 stays put and 2 is returned, but a log.2 blocks log.1, so it
    // is shifted to log.3 and 3 is returned.
    const Case cases[] = {
        {"two known of ten: no oldest removed",
         {{"log", "a"}, {"log.1", "b"}, {"log.2", "c"}},
         10,
         2,
         {{"log.1", "a"}, {"log.2", "b"}, {"log.3", "c"}},
         3},
        {"a copy above the highest known is not looked for",
         {{"log", "a"}, {"log.1", "b"}, {"log.4", "old"}},
         10,
         1,
         {{"log.1", "a"}, {"log.2", "b"}, {"log.4", "old"}},
         2},
        {"all known: the oldest goes as in a full pass",
         {{"log", "a"}, {"log.1", "b"}, {"log.2", "c"}},
         2,
         2,
         {{"log.1", "a"}, {"log.2", "b"}},
         2},
        {"known copies removed from outside meanwhile",
         {{"log", "a"}, {"log.1", "b"}},
         10,
         5,
         {{"log.1", "a"}, {"log.2", "b"}},
         2},
        {"a copy in the way just above the known: never replaced, every copy shifted",
         {{"log", "a"}, {"log.1", "b"}, {"log.2", "by hand"}},
         10,
         1,
         {{"log.1", "a"}, {"log.2", "b"}, {"log.3", "by hand"}},
         3},
        {"a copy in the way of the file itself", {{"log", "a"}, {"log.1", "by hand"}}, 10, 0,
         {{"log.1", "a"}, {"log.2", "by hand"}}, 2},
        {"none known", {{"log", "a"}}, 10, 0, {{"log.1", "a"}}, 1},
        {"the file already moved away, nothing below", {}, 10, 3, {}, 0},
        {"keep 0", {{"log", "a"}}, 0, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [result, after] =
            in_directory(c.before, [&](int fd) { return shift_copies(fd, "log", c.keep, c.highest); });
        EXPECT_EQ(result, c.highest_after) << std::strerror(errno);
        EXPECT_EQ(after, c.after);
    }
    // Cleared first so that an EINVAL left by earlier work cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(shift_copies(AT_FDCWD, "log", 3, -1), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Rotate, NameRelativeToWorkingDirectory)
{
    harness::temp_dir dir;
    harness::write_file(dir / "log", "a");
    const std::string path = dir / "log";
    // The name carries its directory here, so the number must be appended to the whole path: log
    // becomes log.1 beside it, not in the working directory.
    ASSERT_EQ(rotate_files(AT_FDCWD, path.c_str(), 2), 0);
    EXPECT_EQ(directory_contents(dir.path), (files{{"log.1", "a"}}));
}

TEST(Rotate, FailuresLeaveCopiesInPlace)
{
    harness::temp_dir dir;
    harness::write_file(dir / "log", "a");
    // The bare name with its terminator still fits in PATH_MAX bytes, but adding ".1" brings it to
    // PATH_MAX characters and leaves no room for the terminator.
    const std::string too_long(PATH_MAX - 2, 'n');
    errno = 0;
    EXPECT_EQ(rotate_files(AT_FDCWD, too_long.c_str(), 3), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    // The name must be relative for this to fail: an absolute path would make the system ignore
    // the descriptor.
    EXPECT_EQ(rotate_files(-1, "log", 3), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(rotate_files(AT_FDCWD, (dir / "log").c_str(), -1), -1);
    EXPECT_EQ(errno, EINVAL);
    // A copy that cannot be removed (a non-empty directory in its place)
    // stops the rotation before anything moved.
    std::filesystem::create_directories(dir / "log.2" + "/inside");
    harness::write_file(dir / "log.1", "b");
    // With keep 2 the oldest copy is log.2, which has to go before log.1 can take its place. Its
    // removal fails, so both log.1 and log must keep their contents; renaming first would lose or
    // misnumber a copy.
    EXPECT_EQ(rotate_files(AT_FDCWD, (dir / "log").c_str(), 2), -1);
    EXPECT_EQ(harness::read_file(dir / "log"), "a");
    EXPECT_EQ(harness::read_file(dir / "log.1"), "b");
}

TEST(Rotate, Sizes)
{
    struct Case {
        const char* text;
        std::uint64_t size;
        const char* error;
    };
    // The accepted range runs from 4096 to 2^62, both included: 3k is 3072 and too small, while
    // 4294967296G is 2^32 times 2^30, exactly the upper limit. Leading zeros do not switch to
    // octal.
    const Case cases[] = {
        {"4096", 4096, nullptr},
        {"4k", 4096, nullptr},
        {"4K", 4096, nullptr},
        {"1M", 1ULL << 20, nullptr},
        {"10m", 10ULL << 20, nullptr},
        {"2G", 2ULL << 30, nullptr},
        {"3g", 3ULL << 30, nullptr},
        {"0004097", 4097, nullptr},
        {"4095", 0, "too small"},
        {"3k", 0, "too small"},
        {"0", 0, "too small"},
        {"", 0, "invalid"},
        {"k", 0, "invalid"},
        {"-4k", 0, "invalid"},
        {"+4k", 0, "invalid"},
        {" 4k", 0, "invalid"},
        {"4k ", 0, "invalid"},
        {"4kb", 0, "invalid"},
        {"4KiB", 0, "invalid"},
        {"4T", 0, "invalid"},
        {"1.5M", 0, "invalid"},
        {"0x1000", 0, "invalid"},
        {"4294967296G", 1ULL << 62, nullptr},
        {"4294967297G", 0, "too large"},
        {"18446744073709551616", 0, "too large"},
        {"99999999999999999999999k", 0, "too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A value no accepted size can have, being below 4096, so finding it afterwards proves
        // that a refused text left the output alone.
        std::uint64_t size = 7;
        EXPECT_STREQ(parse_rotate_size(c.text, &size), c.error);
        EXPECT_EQ(size, c.error == nullptr ? c.size : 7u);
    }
}

// The range check of the general parser at its edges, where an overflow
// test done carelessly wraps around.
TEST(Rotate, SizeParserLimits)
{
    struct Case {
        const char* text;
        // Inclusive limit, counted in bytes after the suffix is applied: 1k passes at 1024 and
        // fails at 1023.
        std::uint64_t max;
        const char* error;
    };
    // 17179869184G is 2^34 times 2^30, or 2^64, which wraps to 0 in 64 bits and would pass a
    // comparison made after multiplying. 16777215G stays below that and must be accepted.
    const Case cases[] = {
        {"18446744073709551615", UINT64_MAX, nullptr},
        {"18446744073709551616", UINT64_MAX, "too large"},
        {"16777215G", UINT64_MAX, nullptr},
        {"17179869184G", UINT64_MAX, "too large"},
        {"5", 5, nullptr},
        {"6", 5, "too large"},
        {"9", 0, "too large"},
        {"0", 0, nullptr},
        {"1k", 1023, "too large"},
        {"1k", 1024, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " up to " << c.max);
        std::uint64_t value = 0;
        // Just the verdict is compared here; the stored number is not looked at.
        EXPECT_STREQ(parse_size(c.text, c.max, &value), c.error);
    }
}

}  // namespace
