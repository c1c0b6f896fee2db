/*
 * Runs tables of mode strings through setmode, which turns a text into a compiled form, and
 * getmode, which applies that form to a starting mode. The helpers compile, apply and free in one
 * go, so a table row needs only its input and expected mode. The process umask is shared state:
 * setmode reads it, so a test must set it before compiling. Separate tests pin down when the umask
 * is read, that the compiled form does not depend on the caller's text, and how bad input fails.
 */
#include "host/mode.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

// An empty result means the text was refused, which keeps it apart from mode 0, a valid result of
// cases such as "a=" on 07777.
std::optional<mode_t> apply(const char* text, mode_t start) {
    void* compiled = setmode(text);
    if (compiled == nullptr) {
        return std::nullopt;
    }
    const mode_t result = getmode(compiled, start);
    std::free(compiled);
    return result;
}

struct Case {
    const char* text;
    mode_t start;
    mode_t expected;
};

struct UmaskCase {
    mode_t umask;
    const char* text;
    mode_t start;
    mode_t expected;
};

// Tests change the process umask; put back whatever the runner had.
class Mode : public testing::Test {
protected:
    void SetUp() override { saved_ = umask(022); }
    void TearDown() override { umask(saved_); }

private:
    mode_t saved_ = 0;
};

constexpr Case octal_cases[] = {
    {"0640", 0, 0640},
    {"640", 0777, 0640},
    {"4755", 0, 04755},
    {"7777", 0, 07777},
    {"0", 07777, 0},
    {"00000000000000000000644", 0, 0644},
    // The file type is carried through; only permission bits are replaced.
    {"755", S_IFDIR | 0700, S_IFDIR | 0755},
};

// Every clause names its who, so the umask must not matter.
constexpr Case symbolic_cases[] = {
    {"u=rw", 0, 0600},
    {"u=rw,g=r,o=r", 0, 0644},
    {"a=rwx", 0, 0777},
    {"ug+x", 0, 0110},
    {"u+x", 0644, 0744},
    {"go-r", 0644, 0600},
    {"a-w", 0644, 0444},
    {"o=", 0644, 0640},
    {"u=", 0644, 0044},
    {"a=", 07777, 0},
    {"u+", 0644, 0644},
    {"u+wx-r", 0644, 0344},
    {"u=rw+x", 0644, 0744},
    // Copies read the mode as built so far, before '=' clears the target.
    {"g=u", 0644, 0664},
    {"go=u", 0644, 0666},
    {"u=g", 0644, 0444},
    {"u=u", 0644, 0644},
    {"u=rwx,g=u,o=", 0, 0770},
    // Special bits go only to the class that owns them.
    {"u+s", 0, 04000},
    {"g+s", 0, 02000},
    {"a+s", 0, 06000},
    {"o+s", 0, 0},
    {"o+t", 0, 01000},
    {"a+t", 0, 01000},
    {"u+t", 0, 0},
    {"u-s", 04755, 0755},
    {"u=rwx", 04755, 0755},
    {"o-t", 01777, 0777},
    // X looks at the starting mode: a directory, or anything already executable.
    {"a+X", 0644, 0644},
    {"a+X", 0744, 0755},
    {"a+X", S_IFDIR | 0644, S_IFDIR | 0755},
    {"a+X", S_IFREG | 0644, S_IFREG | 0644},
    {"a-x,a+X", 0755, 0755},
};

// Without a who, the umask limits which bits an operator may set or remove, but '=' still clears
// the whole target. With 022, "-w" removes 0222 & ~022 = 0200, so 0777 becomes 0577, while "=rw"
// on 0777 gives 0666 & ~022 = 0644.
constexpr UmaskCase umask_cases[] = {
    {022, "+w", 0, 0200},
    {022, "+rwx", 0, 0755},
    {022, "=rw", 0777, 0644},
    {022, "=", 0777, 0},
    {022, "-w", 0777, 0577},
    {022, "-x", 0777, 0666},
    {022, "=u", 0750, 0755},
    {027, "+rwX", S_IFDIR, S_IFDIR | 0750},
    {0, "+x", 0644, 0755},
    {0, "=rw", 0, 0666},
    // The umask only covers permission bits.
    {0777, "+s", 0, 06000},
    {0777, "+t", 0, 01000},
    // Naming a who, even "a", or giving an octal mode bypasses the umask.
    {022, "a+w", 0, 0222},
    {022, "0777", 0, 0777},
};

// Octal text is limited by value, not length: "10000" is one past 07777.
constexpr const char* rejected[] = {
    "",
    "u=rw,",
    ",u=rw",
    "u=rw,,g=r",
    "ugo",
    "u",
    "z=r",
    "u=rz",
    "u=ug",
    "g=ur",
    "g=ru",
    "u=644",
    " u=rw",
    "u=rw ",
    "a=r,x",
    "8",
    "0649",
    "10000",
    "077777",
    "99999999999999999999",
    "0640x",
    "0x1ff",
    "-0640",
};

void check(const Case& c) {
    SCOPED_TRACE(testing::Message() << "mode \"" << c.text << "\" from 0" << std::oct << c.start);
    const std::optional<mode_t> result = apply(c.text, c.start);
    // A fatal failure leaves only this function, so the caller's loop goes on to the next row.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.expected) << std::oct << "got 0" << *result << ", want 0" << c.expected;
}

TEST_F(Mode, Octal) {
    // A mask of 0777 would strip every permission bit if octal modes obeyed it.
    umask(0777);
    for (const Case& c : octal_cases) {
        check(c);
    }
}

TEST_F(Mode, SymbolicIgnoresUmaskWhenWhoIsGiven) {
    for (const mode_t mask : {mode_t{0}, mode_t{0777}}) {
        umask(mask);
        for (const Case& c : symbolic_cases) {
            SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
            check(c);
        }
    }
}

TEST_F(Mode, NoWhoHonoursUmask) {
    for (const UmaskCase& c : umask_cases) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << c.umask);
        umask(c.umask);
        check(Case{c.text, c.start, c.expected});
    }
}

TEST_F(Mode, UmaskIsReadAtCompileTimeAndLeftAsItWas) {
    umask(022);
    void* compiled = setmode("+w");
    ASSERT_NE(compiled, nullptr);
    // Reading the umask means setting it, so this also drops it to 0 before getmode runs. A mask
    // read that late would give 0222, not 0200.
    EXPECT_EQ(umask(0), mode_t{022});
    EXPECT_EQ(getmode(compiled, 0), mode_t{0200});
    std::free(compiled);
}

TEST_F(Mode, CompiledModeOutlivesItsText) {
    char text[] = "u=rwx,g=u,o+X";
    void* compiled = setmode(text);
    ASSERT_NE(compiled, nullptr);
    // The terminating null stays, so the buffer is still a valid string, but one setmode would
    // reject.
    std::memset(text, 'z', sizeof text - 1);
    // The clauses build 0700, then 0770, and X adds 0001 because the start is a directory.
    EXPECT_EQ(getmode(compiled, S_IFDIR), mode_t{S_IFDIR | 0771});
    std::free(compiled);
}

TEST_F(Mode, Rejected) {
    for (const char* text : rejected) {
        SCOPED_TRACE(testing::Message() << "mode \"" << text << "\"");
        // Cleared each time, or EINVAL left by the previous text could satisfy the check.
        errno = 0;
        void* compiled = setmode(text);
        EXPECT_EQ(compiled, nullptr);
        EXPECT_EQ(errno, EINVAL);
        std::free(compiled);
    }
}

}  // namespace
