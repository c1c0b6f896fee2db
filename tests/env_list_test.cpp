// The environment list against the C library: every sequence of changes
// leaves the same entries in the same order as setenv and unsetenv leave
// in environ, run in a copy of the test process.
#include "launch/env_list.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

extern char** environ;

namespace {

using strings = std::vector<std::string>;

// A change: "NAME=VALUE" sets, a bare "NAME" removes.
strings by_the_library(const strings& start, const strings& changes)
{
    // The changes are made in a forked copy, so this process keeps its own environ. The result
    // comes back on stdout with NUL separators, which leave any other byte in a value intact.
    const harness::program_result result = harness::run_in_fork([&] {
        std::vector<char*> initial;
        for (const std::string& entry : start)
            initial.push_back(strdup(entry.c_str()));
        initial.push_back(nullptr);
        // setenv and unsetenv now work on this array, so the vector behind it has to stay alive
        // until the entries have been printed.
        environ = initial.data();
        for (const std::string& change : changes) {
            // The first = divides name from value: "N0=again" sets N0 to "again", and "A=" sets an
            // empty value where a bare "A" would remove the name.
            const auto equals = change.find('=');
            const int done = equals == std::string::npos
                                 ? unsetenv(change.c_str())
                                 : setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
            if (done != 0)
                return 2;
        }
        for (char** entry = environ; *entry != nullptr; ++entry)
            std::fwrite(*entry, 1, std::strlen(*entry) + 1, stdout);
        return 0;
    });
    EXPECT_EQ(result.exit_code, 0);
    strings entries;
    // Steps from one NUL to the next: for "A=1\0B=2\0" at goes 0, 4, 8 and stops at the size. The
    // last entry needs its NUL too, since npos + 1 would wrap round to 0.
    for (std::size_t at = 0; at < result.out.size(); at = result.out.find('\0', at) + 1)
        entries.push_back(result.out.substr(at, result.out.find('\0', at) - at));
    return entries;
}

// Runs in this process, because the list changes its own array and not environ. The initial
// pointers lead into the strings of start, which outlive the list.
strings by_the_list(const strings& start, const strings& changes)
{
    std::vector<char*> initial;
    for (const std::string& entry : start)
        initial.push_back(const_cast<char*>(entry.c_str()));
    initial.push_back(nullptr);
    env_list list;
    EXPECT_EQ(env_list_start(list, initial.data()), 0);
    for (const std::string& change : changes) {
        if (change.find('=') == std::string::npos)
            env_list_remove(list, change.c_str());
        else
            EXPECT_EQ(env_list_set(list, change.c_str()), 0) << change;
    }
    strings entries;
    for (char** entry = env_list_finish(list); *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    // The entries have been copied into strings by now, so the comparison does not depend on the
    // list's memory.
    env_list_release(list);
    return entries;
}

// numbered("N", 2) gives N0=0 and N1=1.
strings numbered(const char* prefix, int count)
{
    strings entries;
    for (int i = 0; i < count; ++i)
        entries.push_back(prefix + std::to_string(i) + "=" + std::to_string(i));
    return entries;
}

strings joined(strings a, const strings& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The table holds no expected results: the C library's outcome is the expectation, and comparing
// vectors makes order and duplicates count.
TEST(EnvList, ChangesAsSetenvAndUnsetenvMakeThem)
{
    struct Case {
        const char* what;
        strings start;
        strings changes;
    };
    const Case cases[] = {
        {"nothing", {}, {}},
        {"new names go to the end", {"A=1"}, {"C=3", "B=2"}},
        {"a name there is replaced where it stands", {"A=1", "B=2", "C=3"}, {"B=two", "A=", "B=again"}},
        {"removal, of absent names too", {"A=1", "B=2", "C=3"}, {"B", "NEVER", "A"}},
        {"removed then set: to the end", {"A=1", "B=2", "C=3"}, {"A", "A=back", "D=4"}},
        {"a name twice at the start: set replaces the first", {"A=1", "B=2", "A=3"}, {"A=x"}},
        {"a name twice at the start: removal takes both", {"A=1", "B=2", "A=3"}, {"A", "A=new"}},
        {"an entry without = stays and matches no name", {"A", "B=2"}, {"A=1", "B"}},
        {"names that share a start", {"AB=1", "A=2"}, {"A=x", "ABC=y", "AB"}},
        {"many entries, past every growth", numbered("S", 100),
         joined(joined(numbered("N", 500), numbered("S", 50)), {"S7", "N499", "N0", "N0=again"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(by_the_list(c.start, c.changes), by_the_library(c.start, c.changes));
    }
}

TEST(EnvList, RefusesAnEntryWithoutAValidName)
{
    env_list list;
    ASSERT_EQ(env_list_start(list, nullptr), 0);
    for (const char* bad : {"=1", "1A=1", "A-B=1", "NOEQUALS"}) {
        SCOPED_TRACE(bad);
        // Cleared so that EINVAL can only come from this call.
        errno = 0;
        EXPECT_EQ(env_list_set(list, bad), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    // A refused entry must leave no trace: after four refusals the list started from null is still
    // just its terminating null pointer.
    EXPECT_EQ(*env_list_finish(list), nullptr);
    env_list_release(list);
}

} // namespace
