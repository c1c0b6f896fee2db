// The built sentrel carries the usual executable hardening: a supervisor
// often runs as root for as long as its service does. And nothing of the
// C++ runtime's exception support, which every idle supervisor would map
// and whose emergency pool every start would allocate. Read from the binary
// itself with readelf, as a distribution's checks read it.
#include "harness.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct segment {
    std::string type;
    unsigned long offset = 0;
    std::string flags; // "R E", "RW", ...
    std::set<std::string> sections;
};

// The program headers of readelf -lW, with the sections each one holds.
std::vector<segment> segments_of(const std::string& listing)
{
    std::vector<segment> segments;
    std::istringstream in(listing);
    std::string line;
    bool in_headers = false;
    bool in_mapping = false;
    while (std::getline(in, line)) {
        if (line.rfind("Program Headers:", 0) == 0) {
            in_headers = true;
            std::getline(in, line); // the column titles
            continue;
        }
        if (line.find("Section to Segment mapping:") != std::string::npos) {
            in_headers = false;
            in_mapping = true;
            std::getline(in, line); // the column titles
            continue;
        }
        std::istringstream fields(line);
        if (in_headers) {
            segment s;
            std::string virt, phys, file_size, memory_size;
            if (!(fields >> s.type) || s.type.front() == '[')
                continue;
            std::string offset;
            fields >> offset >> virt >> phys >> file_size >> memory_size;
            s.offset = std::stoul(offset, nullptr, 16);
            // The flags are one to three letters separated by spaces; the
            // alignment follows them.
            for (std::string word; fields >> word && word.rfind("0x", 0) != 0;)
                s.flags += word;
            segments.push_back(s);
        } else if (in_mapping) {
            std::size_t index;
            if (!(fields >> index) || index >= segments.size())
                continue;
            for (std::string section; fields >> section;)
                segments[index].sections.insert(section);
        }
    }
    return segments;
}

bool has_word(const std::string& text, const std::string& word)
{
    std::istringstream in(text);
    for (std::string each; in >> each;) {
        if (each == word)
            return true;
    }
    return false;
}

TEST(Hardening, TheBinaryIsAFullRelroPieWithSeparateCodeStackProtectorAndFortify)
{
    const std::string readelf = harness::find_program("readelf");
    if (readelf.empty())
        GTEST_SKIP() << "readelf is not on PATH (Debian package binutils)";
    const harness::program_result header = harness::run_program({readelf, "-hW", harness::sentrel_binary});
    const harness::program_result program = harness::run_program({readelf, "-lW", harness::sentrel_binary});
    const harness::program_result dynamic = harness::run_program({readelf, "-dW", harness::sentrel_binary});
    const harness::program_result symbols =
        harness::run_program({readelf, "--dyn-syms", "-W", harness::sentrel_binary});
    for (const auto* result : {&header, &program, &dynamic, &symbols})
        ASSERT_EQ(result->exit_code, 0) << result->err;
    const std::vector<segment> segments = segments_of(program.out);
    ASSERT_FALSE(segments.empty()) << program.out;

    const auto executable_segment_holds = [&](const auto& holds) {
        for (const segment& s : segments) {
            if (s.type == "LOAD" && s.flags.find('E') != std::string::npos && holds(s))
                return true;
        }
        return false;
    };
    const auto has_segment = [&](const std::string& type) {
        for (const segment& s : segments) {
            if (s.type == type)
                return true;
        }
        return false;
    };
    const auto imports = [&](const std::string& prefix, const std::string& suffix) {
        std::istringstream in(symbols.out);
        for (std::string word; in >> word;) {
            const std::string name = word.substr(0, word.find('@'));
            if (name.size() >= prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        }
        return false;
    };

    struct check {
        const char* name;
        bool holds;
        const std::string& evidence;
    };
    const check checks[] = {
        {"position-independent executable", header.out.find("DYN (Position-Independent") != std::string::npos &&
                                                has_word(dynamic.out, "PIE"),
         header.out},
        {"relocated data made read-only after start-up", has_segment("GNU_RELRO"), program.out},
        {"every symbol bound at start-up (-z now)", has_word(dynamic.out, "BIND_NOW") || has_word(dynamic.out, "NOW"),
         dynamic.out},
        {"headers outside the executable segment",
         !executable_segment_holds([](const segment& s) { return s.offset == 0; }), program.out},
        {"read-only data outside the executable segment",
         !executable_segment_holds([](const segment& s) { return s.sections.count(".rodata") > 0; }), program.out},
    };
    for (const check& c : checks)
        EXPECT_TRUE(c.holds) << c.name << "\n" << c.evidence;

    // A packager's flags may turn the stack protector off; only the
    // optimised build types are fortified, and a packager's own choice of
    // level is left as it is.
    if (SENTREL_EXPECT_STACK_PROTECTOR) {
        EXPECT_TRUE(imports("__stack_chk_fail", "")) << "no stack protector\n" << symbols.out;
    }
    if (SENTREL_EXPECT_FORTIFY) {
        EXPECT_TRUE(imports("__", "_chk")) << "no fortified C library call\n" << symbols.out;
    }
}

// A guarded local static, a throw or a standard container that may throw
// links the runtime's exception support in: its exception tables, its
// unwinder and the pool it allocates at start-up.
TEST(Hardening, TheBinaryCarriesNoneOfTheCxxRuntimesExceptionSupport)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' instrumentation gives this build exception tables of its own";
#endif
    const std::string readelf = harness::find_program("readelf");
    if (readelf.empty())
        GTEST_SKIP() << "readelf is not on PATH (Debian package binutils)";
    const harness::program_result sections = harness::run_program({readelf, "-SW", harness::sentrel_binary});
    const harness::program_result symbols = harness::run_program({readelf, "-sW", harness::sentrel_binary});
    for (const auto* result : {&sections, &symbols})
        ASSERT_EQ(result->exit_code, 0) << result->err;
    EXPECT_FALSE(has_word(sections.out, ".gcc_except_table")) << sections.out;
    // A stripped binary keeps only the dynamic symbols; the section says it then.
    for (const char* name : {"__cxa_guard_acquire", "__cxa_throw", "__gxx_personality_v0"})
        EXPECT_FALSE(has_word(symbols.out, name)) << name;
}

} // namespace
