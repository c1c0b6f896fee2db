/*
 * Checks the timestamp code from both ends: which arguments parse_timestamp accepts, and which
 * bytes format_timestamp writes for a given instant. An argument becomes a form, and the form, a
 * cache and a timespec become text in a caller's buffer. The helpers wrap that path, one with a
 * cache the test holds on to and one with a new cache per call, so that cached output can be
 * compared with uncached. The zone is process-wide state, so a test that depends on local time
 * first holds a zone_scope for as long as it formats.
 */
#include "supervise/timestamp.h"
#include "options/values.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

namespace {

// Sets TZ for one test and gives the test process its own back afterwards.
// POSIX zone strings need no zone database on the machine.
struct zone_scope {
    // Empty when TZ was not set at all, which the destructor must tell apart from TZ set to an
    // empty string.
    std::optional<std::string> saved;
    explicit zone_scope(const char* zone)
    {
        // Copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TZ"))
            saved = old;
        setenv("TZ", zone, 1);
        // localtime_r is not required to reread TZ by itself, so the change is made effective here
        // and again after the restore.
        tzset();
    }
    ~zone_scope()
    {
        if (saved)
            setenv("TZ", saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

// Builds the string from the returned length, so the buffer needs no terminating NUL and a return
// of 0 gives an empty string.
std::string stamp(const timestamp_form& form, timestamp_cache& cache, std::time_t seconds, long nanoseconds)
{
    char buffer[TIMESTAMP_MAX];
    const timespec when{seconds, nanoseconds};
    return std::string(buffer, format_timestamp(form, cache, when, buffer, sizeof buffer));
}

// The reference for cached stamps: form and cache are new on each call, so no earlier second can
// influence the result. A refused argument is recorded with EXPECT because ASSERT cannot be used
// in a function that returns a value.
std::string fresh_stamp(const char* argument, std::time_t seconds, long nanoseconds)
{
    timestamp_form form;
    const char* reason = nullptr;
    EXPECT_TRUE(parse_timestamp(argument, form, &reason)) << (argument ? argument : "(bare)");
    timestamp_cache cache;
    return stamp(form, cache, seconds, nanoseconds);
}

constexpr std::time_t winter = 1797858187;   // 2026-12-21T13:03:07Z
constexpr std::time_t summer = 1782907200;   // 2026-07-01T12:00:00Z
// POSIX offsets count westward, so CET-1 is one hour ahead of UTC. Summer time runs from the last
// Sunday of March at 02:00 to the last Sunday of October at 03:00.
constexpr const char* central_europe = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(Timestamp, ParseForms)
{
    // The plus sign is not counted: TIMESTAMP_FORMAT_MAX bytes after it are accepted, one more is
    // refused. These strings must outlive the cases, which hold pointers into them.
    const std::string longest = "+" + std::string(TIMESTAMP_FORMAT_MAX, 'x');
    const std::string overlong = "+" + std::string(TIMESTAMP_FORMAT_MAX + 1, 'x');
    std::string widening = "+";
    for (int i = 0; i < 40; ++i)
        widening += "%Y"; // 80 bytes of format, 160 of stamp
    // In refused rows kind is a filler; the loop moves on before comparing it.
    struct Case {
        const char* argument;
        bool accepted;
        timestamp_kind kind;
    };
    const Case cases[] = {
        {nullptr, true, TIMESTAMP_ISO},
        {"iso", true, TIMESTAMP_ISO},
        {"utc", true, TIMESTAMP_UTC},
        {"tai64n", true, TIMESTAMP_TAI64N},
        {"+%F %T", true, TIMESTAMP_FORMAT},
        {"+[%s]", true, TIMESTAMP_FORMAT},
        {longest.c_str(), true, TIMESTAMP_FORMAT},
        {"", false, TIMESTAMP_ISO},
        {"+", false, TIMESTAMP_ISO},
        {"ISO", false, TIMESTAMP_ISO},
        {"iso ", false, TIMESTAMP_ISO},
        {"tai64", false, TIMESTAMP_ISO},
        {"local", false, TIMESTAMP_ISO},
        {"%F", false, TIMESTAMP_ISO},
        {overlong.c_str(), false, TIMESTAMP_ISO},
        {widening.c_str(), false, TIMESTAMP_ISO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument ? c.argument : "(bare)");
        timestamp_form form;
        // Reset for each case, so a non-null reason can only come from this call.
        const char* reason = nullptr;
        ASSERT_EQ(parse_timestamp(c.argument, form, &reason), c.accepted);
        if (!c.accepted) {
            EXPECT_NE(reason, nullptr);
            continue;
        }
        EXPECT_EQ(form.kind, c.kind);
        if (c.kind == TIMESTAMP_FORMAT) {
            // EXPECT_EQ on two char pointers compares addresses, not text. The argument must
            // therefore live as long as the form.
            EXPECT_EQ(form.format, c.argument + 1); // into the argument, not a copy
        }
    }
}

// Local stamps read back: the seconds they name, their milliseconds and
// their offset, in zones with whole, half-hour, negative and summer offsets.
TEST(Timestamp, IsoReadsBackInEveryZone)
{
    struct Case {
        const char* zone;
        std::time_t seconds;
        long nanoseconds;
        const char* offset;
    };
    // Zone strings carry the opposite sign of the printed offset: NST3:30 is behind UTC and prints
    // -03:30. XXX0:30 is the case where the hours are zero and only the sign character shows the
    // direction.
    const Case cases[] = {
        {"UTC0", winter, 123000000, "+00:00"},
        {central_europe, winter, 123456789, "+01:00"},
        {central_europe, summer, 0, "+02:00"},
        {"IST-5:30", winter, 999999999, "+05:30"},
        {"<+0545>-5:45", summer, 5000000, "+05:45"},
        {"NST3:30", winter, 1000000, "-03:30"},
        {"XXX0:30", winter, 500000000, "-00:30"},
        {"HST10", summer, 42000000, "-10:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.zone << " at " << c.seconds << "." << c.nanoseconds);
        zone_scope zone(c.zone);
        const std::string text = fresh_stamp("iso", c.seconds, c.nanoseconds);
        std::tm fields{};
        int millis = -1, offset_hours = -1, offset_minutes = -1, consumed = 0;
        char sign = '?';
        // Ten conversions are counted: six date and time fields, milliseconds, sign, offset hours
        // and offset minutes. %n stores a position and adds nothing to the count.
        ASSERT_EQ(std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%2d:%2d %n", &fields.tm_year,
                              &fields.tm_mon, &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec,
                              &millis, &sign, &offset_hours, &offset_minutes, &consumed),
                  10)
            << text;
        EXPECT_EQ(static_cast<std::size_t>(consumed), text.size()) << text;
        // sscanf also accepts one-digit fields and a missing final space, so the length of 30 is
        // what pins the zero padding and the space.
        EXPECT_EQ(text.size(), std::strlen("2026-12-21T14:03:07.123+01:00 ")) << text;
        // The offset starts at 23: 10 for the date, 1 for the T, 8 for the time, 4 for the dot and
        // milliseconds.
        EXPECT_EQ(text.substr(23, 6), c.offset);
        EXPECT_EQ(millis, c.nanoseconds / 1000000);  // truncated, never rounded up
        fields.tm_year -= 1900;
        fields.tm_mon -= 1;
        // The sign applies to hours and minutes together; -00:30 becomes -1800, which a signed
        // hour field would lose.
        const long offset = (sign == '-' ? -1 : 1) * (offset_hours * 3600L + offset_minutes * 60L);
        // timegm reads the fields as UTC whatever TZ says. For winter in central Europe 14:03:07
        // gives winter + 3600, and taking off the offset of 3600 gives winter back.
        EXPECT_EQ(timegm(&fields) - offset, c.seconds) << text;
    }
}

TEST(Timestamp, FixedForms)
{
    zone_scope zone(central_europe);
    struct Case {
        const char* argument;
        std::time_t seconds;
        long nanoseconds;
        const char* expected;
    };
    // For 1700000000 the low half of the seconds is 0x6553f100 + 10 = 0x6553f10a, and 123456789 ns
    // is 075bcd15. The + forms use local time, so noon UTC in summer prints as 14.
    const Case cases[] = {
        {"iso", winter, 123456789, "2026-12-21T14:03:07.123+01:00 "},
        {"utc", winter, 123456789, "2026-12-21T13:03:07.123Z "},
        {"utc", 0, 0, "1970-01-01T00:00:00.000Z "},
        // 2^62 + 10 + seconds, then nanoseconds, lower-case hex.
        {"tai64n", 0, 0, "@400000000000000a00000000 "},
        {"tai64n", 1700000000, 123456789, "@400000006553f10a075bcd15 "},
        {"tai64n", winter, 999999999, "@400000006b2923953b9ac9ff "},
        {"+%Y/%m/%d %H:%M:%S", winter, 0, "2026/12/21 14:03:07 "},
        {"+%s", winter, 700000000, "1797858187 "},
        {"+[%H]", summer, 0, "[14] "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.argument << " at " << c.seconds << "." << c.nanoseconds);
        EXPECT_EQ(fresh_stamp(c.argument, c.seconds, c.nanoseconds), c.expected);
    }
}

// One form stamps line after line; what it keeps from the last second must
// never leak into a stamp of another second, milliseconds or zone offset.
TEST(Timestamp, SuccessiveStampsMatchFreshOnes)
{
    zone_scope zone(central_europe);
    constexpr std::time_t spring_forward = 1774745999; // 2026-03-29T00:59:59Z, a second before summer time
    // Covers the same second with other milliseconds, the next second, steps backwards, both sides
    // of the summer time change, and an exact repeat.
    const struct {
        std::time_t seconds;
        long nanoseconds;
    } sequence[] = {
        {winter, 100000000},     {winter, 900000000},         {winter + 1, 0},
        {winter, 999000000},     {spring_forward, 999999999}, {spring_forward + 1, 0},
        {spring_forward, 0},     {summer, 1000000},           {summer, 1000000},
    };
    for (const char* argument : {"iso", "utc", "tai64n", "+%T %z"}) {
        // One form and one cache serve the whole sequence; moving them into the inner loop would
        // leave nothing to test.
        timestamp_form shared;
        timestamp_cache shared_cache;
        const char* reason = nullptr;
        ASSERT_TRUE(parse_timestamp(argument, shared, &reason));
        for (const auto& at : sequence) {
            SCOPED_TRACE(testing::Message() << argument << " at " << at.seconds << "." << at.nanoseconds);
            EXPECT_EQ(stamp(shared, shared_cache, at.seconds, at.nanoseconds), fresh_stamp(argument, at.seconds, at.nanoseconds));
        }
    }
    timestamp_form iso;
    timestamp_cache iso_cache;
    const char* reason = nullptr;
    ASSERT_TRUE(parse_timestamp("iso", iso, &reason));
    // Literal values, because the comparison above would also pass if cached and fresh stamps were
    // wrong alike. Local time jumps from 01:59:59 to 03:00:00.
    EXPECT_EQ(stamp(iso, iso_cache, spring_forward, 0), "2026-03-29T01:59:59.000+01:00 ");
    EXPECT_EQ(stamp(iso, iso_cache, spring_forward + 1, 0), "2026-03-29T03:00:00.000+02:00 ");
}

// A +FORMAT that grows past the stamp's room after the start (here a zone
// whose summer name is long) is cut there, never dropped; the cache says so
// for that second only. A cut may fall inside a conversion.
TEST(Timestamp, AFormatThatOutgrowsTheStampIsCutNotDropped)
{
    zone_scope zone("<ABC>-1<ABCDEFGHIJKLMNOPQRSTUVWXYZ>-2,M3.5.0,M10.5.0/3");
    // Twenty %Z make 60 characters in winter with the three-letter name, but 520 in summer with
    // the 26-letter one.
    std::string zones;
    for (int i = 0; i < 20; ++i)
        zones += "%Z";
    // 253 characters and a four-digit year make 257; the cut keeps 255, so only the 20 of 2026
    // remains before the final space.
    const std::string literal_then_year = std::string(253, 'x') + "%Y";
    // Built directly, without parse_timestamp and its limits. The form only points at the string,
    // which must stay unchanged while it is used.
    const timestamp_form zone_names{TIMESTAMP_FORMAT, zones.c_str()};
    const timestamp_form into_a_conversion{TIMESTAMP_FORMAT, literal_then_year.c_str()};
    std::string summer_names;
    for (int i = 0; i < 20; ++i)
        summer_names += "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

    timestamp_cache cache;
    std::string winter_names;
    for (int i = 0; i < 20; ++i)
        winter_names += "ABC";
    EXPECT_EQ(stamp(zone_names, cache, winter, 0), winter_names + " ");
    EXPECT_FALSE(cache.cut);
    EXPECT_EQ(stamp(zone_names, cache, summer, 0), summer_names.substr(0, TIMESTAMP_MAX - 1) + " ");
    EXPECT_TRUE(cache.cut);
    // Back to winter with the same cache: neither the cut text nor the cut flag may survive from
    // the summer second.
    EXPECT_EQ(stamp(zone_names, cache, winter, 0), winter_names + " ");
    EXPECT_FALSE(cache.cut);

    // Both forms are stamped at winter, so each gets its own cache.
    timestamp_cache other;
    EXPECT_EQ(stamp(into_a_conversion, other, winter, 0), std::string(253, 'x') + "20 ");
    EXPECT_TRUE(other.cut);
}

// A buffer one byte short gets no stamp at all rather than a cut one.
TEST(Timestamp, BufferTooSmall)
{
    zone_scope zone("UTC0");
    for (const char* argument : {"iso", "utc", "tai64n", "+%F"}) {
        SCOPED_TRACE(argument);
        timestamp_form form;
        const char* reason = nullptr;
        ASSERT_TRUE(parse_timestamp(argument, form, &reason));
        timestamp_cache cache;
        const std::string full = stamp(form, cache, winter, 0);
        // Also keeps full.size() - 1 below from wrapping round to a huge size.
        ASSERT_FALSE(full.empty());
        char buffer[TIMESTAMP_MAX];
        const timespec when{winter, 0};
        // The cache has already stamped this second, so the size check must hold for a repeated
        // second too. The exact size then succeeds, which shows that no room for a NUL is needed.
        EXPECT_EQ(format_timestamp(form, cache, when, buffer, full.size() - 1), 0u);
        EXPECT_EQ(format_timestamp(form, cache, when, buffer, full.size()), full.size());
        EXPECT_EQ(std::string(buffer, full.size()), full);
    }
}

}  // namespace
