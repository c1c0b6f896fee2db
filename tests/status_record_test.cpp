// The status record between real processes: what a publisher puts in its
// descriptor table is what a reader gets, whole, at every update; records
// that are not sealed, not of this layout or about another pidfile count
// for nothing; a stranger cannot read them and nobody can change them.
// Then what --status takes from one, checked against the lock and the
// process table, and the line and JSON object it prints.
#include "host/process_control.h"
#include "host/status_record.h"
#include "client/status_details.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Device and inode together name the file itself, whatever path leads to it; status_read is given
// the same pair to tell which pidfile a record is about.
struct pidfile_identity {
    dev_t device = 0;
    ino_t inode = 0;
};

pidfile_identity identity_of(const std::string& path)
{
    struct stat info;
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return {info.st_dev, info.st_ino};
}

// Every value after the pidfile's identity is worked out from restarts alone, so that consistent
// can tell one whole record from parts of two. With restarts 3 the child pid is 1003, the wait
// status 768 and the end time 22. Fields not set here keep the struct's own defaults, which the
// forgery cases then spoil.
status_record record_for(const pidfile_identity& pidfile, std::uint32_t restarts)
{
    status_record record;
    record.pidfile_device = pidfile.device;
    record.pidfile_inode = pidfile.inode;
    record.child_pid = static_cast<std::int32_t>(restarts + 1000);
    record.restarts = restarts;
    // The exit status sits in the second byte of a wait status, so the count is first brought
    // within 0 to 255: 300 restarts become 44, shifted to 11264.
    record.last_wait_status = static_cast<std::int32_t>(restarts % 256) << 8;
    record.last_end_ns = static_cast<std::int64_t>(restarts) * 7 + 1;
    return record;
}

// Works the three values out again from restarts and compares them. The formulas must stay the
// same as in record_for; the pidfile's identity is not looked at here.
bool consistent(const status_record& record)
{
    return record.child_pid == static_cast<std::int32_t>(record.restarts + 1000) &&
           record.last_wait_status == static_cast<std::int32_t>(record.restarts % 256) << 8 &&
           record.last_end_ns == static_cast<std::int64_t>(record.restarts) * 7 + 1;
}

// A process of the test's own: it runs body, tells the test it is done,
// and waits until the test lets it go (the end of the object).
struct publisher {
    pid_t pid = -1;
    int done_read = -1;
    // Nothing is ever written to this end: closing it is the signal, since the child's read then
    // meets end of file.
    int hold_write = -1;

    // body runs in the forked child, so what it assigns to captured variables stays there and the
    // test's own copies do not change. The constructor returns only after the child's byte or its
    // end, so whatever body published is already there to be read.
    explicit publisher(const std::function<void()>& body)
    {
        int done[2], hold[2];
        EXPECT_EQ(pipe2(done, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(hold, O_CLOEXEC), 0);
        pid = fork();
        if (pid == 0) {
            close(done[0]);
            // The child must give up its own copy of the write end, or its read below would never
            // see end of file and it would wait for ever.
            close(hold[1]);
            body();
            (void)!write(done[1], "x", 1);
            char byte;
            (void)!read(hold[0], &byte, 1);
            // Leaves without running exit handlers or flushing output buffers copied from the test
            // process, and without going on into the rest of the test.
            _exit(0);
        }
        // With the parent's copy closed, a body that exits early makes the read below return 0, a
        // failed expectation, instead of blocking.
        close(done[1]);
        close(hold[0]);
        done_read = done[0];
        hold_write = hold[1];
        char byte;
        EXPECT_EQ(read(done_read, &byte, 1), 1) << "the publisher never got ready";
    }
    ~publisher()
    {
        // A publisher forked later inherits this descriptor and keeps the pipe open too.
        // Publishers in one scope are destroyed newest first, so the later process is gone by the
        // time the earlier one waits for end of file; another order could hang in the wait below.
        close(hold_write);
        close(done_read);
        harness::wait_for_exit(pid);
    }
};

// The descriptors of pid that are status records, as /proc names them.
std::vector<std::string> record_descriptors(pid_t pid)
{
    // Holds descriptor numbers as text, ready to be put into a /proc path. A process whose
    // directory cannot be opened gives an empty list.
    std::vector<std::string> found;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr)
        return found;
    while (const dirent* entry = readdir(listing)) {
        char target[256];
        // readlinkat does not terminate what it writes, hence the string built from length. The
        // entries "." and ".." are not links and fail with a negative length, so they drop out.
        const ssize_t length = readlinkat(dirfd(listing), entry->d_name, target, sizeof target - 1);
        // Searches for the name instead of comparing the whole target, because /proc shows a
        // memory file as "/memfd:", the name and " (deleted)".
        if (length > 0 && std::string(target, static_cast<std::size_t>(length)).find(STATUS_RECORD_NAME) !=
                              std::string::npos)
            found.push_back(entry->d_name);
    }
    closedir(listing);
    return found;
}

// The members are initialised in the order they are declared, and each needs the one before it:
// the directory, the path in it, then the identity of the file written there.
struct StatusRecordFixture : testing::Test {
    harness::temp_dir dir;
    std::string pidfile_path = dir / "sentrel.pid";
    pidfile_identity pidfile = [this] {
        harness::write_file(pidfile_path, "1\n");
        return identity_of(pidfile_path);
    }();
};

using StatusRecordExchange = StatusRecordFixture;

TEST_F(StatusRecordExchange, TheReaderGetsWhatWasPublishedAndEachUpdateOnTheSameDescriptor)
{
    int fd = -1;
    publisher published([&] { (void)status_publish(&fd, record_for(pidfile, 1)); });
    status_record read_back;
    ASSERT_EQ(status_read(published.pid, pidfile.device, pidfile.inode, read_back), 1) << std::strerror(errno);
    const status_record published_record = record_for(pidfile, 1);
    // Compares raw bytes, so magic, version and size count as well, which consistent does not
    // check.
    EXPECT_EQ(std::memcmp(&read_back, &published_record, sizeof read_back), 0);
    const std::vector<std::string> descriptors = record_descriptors(published.pid);
    EXPECT_EQ(descriptors.size(), 1u);

    // Updates, each in a publisher of its own that keeps the number.
    publisher updated([&] {
        // One variable serves all three calls, so the count of descriptors further down shows
        // whether an update leaves the record before it open.
        int own = -1;
        for (std::uint32_t restarts = 1; restarts <= 3; ++restarts)
            if (status_publish(&own, record_for(pidfile, restarts)) == -1)
                _exit(3);
    });
    ASSERT_EQ(status_read(updated.pid, pidfile.device, pidfile.inode, read_back), 1);
    EXPECT_EQ(read_back.restarts, 3u);
    EXPECT_TRUE(consistent(read_back));
    EXPECT_EQ(record_descriptors(updated.pid).size(), 1u) << "one record, the older ones gone";

    // at throws on an empty list, so a missing descriptor ends the test here; the size check above
    // only records a failure and goes on.
    const std::string path = "/proc/" + std::to_string(published.pid) + "/fd/" + descriptors.at(0);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u);
    // Sealed: not even root, who may open it for writing, can change it.
    const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // Mode 0444 refuses this open to an ordinary user, so the write is tried only where privilege
    // got past the mode. The EPERM then comes from the seal, not from the permissions.
    if (writer != -1) {
        EXPECT_EQ(write(writer, "x", 1), -1);
        EXPECT_EQ(errno, EPERM);
        close(writer);
    }
}

TEST_F(StatusRecordExchange, AReaderNeverSeesAMixOfTwoRecords)
{
    // Over this many updates the wait status starts again every 256 records while the child pid
    // and the end time keep growing, so neighbouring records differ in all three.
    constexpr std::uint32_t updates = 20000;
    int started[2], finished[2], hold[2];
    ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
    // Non-blocking, so that the reading loop can ask whether the writer has finished without
    // stopping: until the byte arrives the read returns -1 and done stays false.
    ASSERT_EQ(pipe2(finished, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        // Record 0 is published before the started byte is sent, so the reader's first status_read
        // already has something to find.
        int fd = -1;
        (void)status_publish(&fd, record_for(pidfile, 0));
        (void)!write(started[1], "x", 1);
        for (std::uint32_t restarts = 1; restarts <= updates; ++restarts)
            if (status_publish(&fd, record_for(pidfile, restarts)) == -1)
                _exit(3);
        (void)!write(finished[1], "x", 1);
        // Kept until the test is done: an ending process loses its
        // descriptors before it can be waited for.
        char byte;
        close(hold[1]);
        (void)!read(hold[0], &byte, 1);
        _exit(0);
    }
    harness::process_guard guard({writer});
    close(started[1]);
    close(finished[1]);
    close(hold[0]);
    char byte;
    ASSERT_EQ(read(started[0], &byte, 1), 1);
    int reads = 0;
    std::uint32_t last = 0;
    bool done = false;
    while (!done) {
        // Asked before the record is read, not after. Once the byte has been seen, the read that
        // follows comes after the last update, and only this makes the check that last equals
        // updates hold.
        done = read(finished[0], &byte, 1) == 1;
        status_record record;
        ASSERT_EQ(status_read(writer, pidfile.device, pidfile.inode, record), 1)
            << "no record between two updates, after " << reads << " reads";
        ASSERT_TRUE(consistent(record)) << "a mix, after " << reads << " reads";
        // Equal counts are fine, since two reads may fall between the same two updates; only going
        // back is wrong.
        EXPECT_GE(record.restarts, last) << "an older record after a newer one";
        last = record.restarts;
        ++reads;
    }
    EXPECT_EQ(last, updates) << "the last record read after the last update";
    // Closing hold[1] is what lets the writer exit, so it has to come before the wait below.
    for (const int fd : {started[0], finished[0], hold[1]})
        close(fd);
    EXPECT_TRUE(harness::exited_with(harness::wait_for_exit(writer), 0));
    std::printf("%d reads during %u updates\n", reads, updates);
    // Guards against a run in which the writer was done almost before the reader began, which
    // would prove little about reading during updates.
    EXPECT_GT(reads, 10);
}

// A memory file of the record's name made by hand in the publisher.
struct forgery {
    const char* name;
    std::function<void(status_record&)> change; // of a good record
    std::size_t size;                           // bytes written; 0: the whole record
    bool sealed;
};

// The callers drop the returned descriptor on purpose: it stays open in the publisher until that
// process exits, and so stays visible in its descriptor table.
int forge(const status_record& record, std::size_t size, bool sealed)
{
    // Without MFD_ALLOW_SEALING a memory file starts out closed to further seals, and the
    // F_ADD_SEALS below would fail.
    const int fd = memfd_create(STATUS_RECORD_NAME, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    (void)!write(fd, &record, size);
    // Sealing follows the write because F_SEAL_WRITE would refuse it.
    if (sealed)
        fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    return fd;
}

TEST_F(StatusRecordExchange, ForgedOrForeignRecordsCountForNothing)
{
    // Each case spoils one thing in a record that is otherwise good, so a failure points to the
    // one check concerned.
    const std::vector<forgery> cases = {
        {"not sealed", [](status_record&) {}, 0, false},
        {"sealed, about another pidfile", [](status_record& r) { r.pidfile_inode += 1; }, 0, true},
        {"sealed, another device", [](status_record& r) { r.pidfile_device += 1; }, 0, true},
        {"sealed, another magic", [](status_record& r) { r.magic[0] = 'S'; }, 0, true},
        {"sealed, another version", [](status_record& r) { r.version += 1; }, 0, true},
        {"sealed, another size field", [](status_record& r) { r.size -= 8; }, 0, true},
        {"sealed, cut short", [](status_record&) {}, sizeof(status_record) - 8, true},
    };
    for (const forgery& c : cases) {
        SCOPED_TRACE(c.name);
        status_record forged = record_for(pidfile, 5);
        c.change(forged);
        publisher holder([&] { (void)forge(forged, c.size != 0 ? c.size : sizeof forged, c.sealed); });
        status_record read_back;
        // 0 means that the process could be examined but has no record that counts; -1 is kept for
        // a process that is gone or may not be read.
        EXPECT_EQ(status_read(holder.pid, pidfile.device, pidfile.inode, read_back), 0);
    }

    // A forgery beside the real record does not hide it.
    publisher both([&] {
        (void)forge(record_for(pidfile, 9), sizeof(status_record), false);
        int fd = -1;
        (void)status_publish(&fd, record_for(pidfile, 2));
    });
    status_record read_back;
    ASSERT_EQ(status_read(both.pid, pidfile.device, pidfile.inode, read_back), 1);
    // The counts differ, 9 in the forgery and 2 in the real record, so the number shows which of
    // them was taken.
    EXPECT_EQ(read_back.restarts, 2u);
}

TEST_F(StatusRecordExchange, NoneGoneAndNotOursToReadAreToldApart)
{
    status_record read_back;
    {
        publisher nothing([] {});
        EXPECT_EQ(status_read(nothing.pid, pidfile.device, pidfile.inode, read_back), 0);
    }
    // Declared outside the block so that the number outlives the publisher, whose destructor has
    // ended and waited for the process by the time it is used.
    pid_t gone;
    {
        int fd = -1;
        publisher ended([&] { (void)status_publish(&fd, record_for(pidfile, 1)); });
        gone = ended.pid;
    }
    EXPECT_EQ(status_read(gone, pidfile.device, pidfile.inode, read_back), -1);
    EXPECT_EQ(errno, ESRCH);

    // The skip leaves the test here, but the checks above have already run for every user.
    if (!harness::running_as_root())
        GTEST_SKIP() << "reading as another user needs root";
    int fd = -1;
    publisher rooted([&] { (void)status_publish(&fd, record_for(pidfile, 1)); });
    const pid_t target = rooted.pid;
    const harness::program_result stranger = harness::run_in_fork([&] {
        // The group goes first: once the user id is no longer root's, the process may not change
        // its group. Exit code 2 says the change of user failed; further down, 9 means another
        // error, 10 no record found and 11 a record read.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 2;
        status_record record;
        const int found = status_read(target, pidfile.device, pidfile.inode, record);
        return found == -1 && (errno == EACCES || errno == EPERM) ? 0 : 10 + found;
    });
    EXPECT_EQ(stranger.exit_code, 0) << "another user read root's record";
}

TEST(ProcessAge, CountsFromTheStartTimeInProc)
{
    // Taken before the fork, while the bound is taken after the process has ended, so the measured
    // span covers its whole life and its age cannot rightly exceed it by more than the tick.
    const auto before = std::chrono::steady_clock::now();
    std::int64_t young = -1;
    {
        publisher fresh([] {});
        young = process_age_ns(fresh.pid);
    }
    const std::int64_t bound_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before).count();
    ASSERT_GE(young, 0) << std::strerror(errno);
    // Start times count in clock ticks (10 ms here): one more is allowed.
    EXPECT_LE(young, bound_ns + 10'000'000) << "a process started just now";
    // The test process started before the one it forked and is measured later, so it cannot be the
    // younger.
    EXPECT_GE(process_age_ns(getpid()), young);
    // Far above the highest pid Linux hands out, so no process can have it.
    EXPECT_EQ(process_age_ns(0x7ffffff0), -1);
    EXPECT_EQ(errno, ESRCH);
}


// ---------------------------------------------------------------------------
// What --status takes from the record.

using StatusDetailsReading = StatusRecordFixture;

TEST_F(StatusDetailsReading, ARecordCountsFromTheLockHolderAndItsChildWhileItRuns)
{
    struct reading_case {
        const char* name;
        bool lock;          // the publisher holds the pidfile's lock
        bool publish;       // it publishes a record
        bool own_child;     // the record names a child of the publisher, else the test
        bool known;         // the record counts
        bool child_counts;  // its child does
    };
    const std::vector<reading_case> cases = {
        {"the holder's record and its child", true, true, true, true, true},
        {"a child that is not the holder's", true, true, false, true, false},
        {"a publisher without the lock", false, true, true, false, false},
        {"the holder without a record", true, false, true, false, false},
    };
    for (const reading_case& c : cases) {
        SCOPED_TRACE(c.name);
        publisher holder([&] {
            // Never closed here, because the lock lasts as long as the open file does. A child
            // forked below inherits the descriptor and shares the lock.
            const int fd = open(pidfile_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (c.lock)
                (void)flock(fd, LOCK_EX);
            status_record record = record_for(pidfile, 4);
            // The test process is alive but no child of the holder, so being alive is not enough
            // to make a recorded child count.
            record.child_pid = getppid(); // the test
            if (c.own_child) {
                const pid_t child = fork();
                if (child == 0) {
                    // Keeps the child alive while the details are read; it ends only when the test
                    // kills it.
                    pause();
                    _exit(0);
                }
                record.child_pid = child;
            }
            record.last_wait_status = 3 << 8;
            // Two minutes back on the boot clock. The checks below expect an age from 120 up to
            // 130 seconds, ten of them slack for a slow machine.
            record.last_end_ns = boottime_ns() - 120 * 1'000'000'000LL;
            int published = -1;
            if (c.publish)
                (void)status_publish(&published, record);
        });
        status_details details;
        // The call succeeds in every case of the table, with or without a record that counts;
        // known carries that difference.
        ASSERT_EQ(read_status_details(holder.pid, pidfile.device, pidfile.inode, details), 0) << std::strerror(errno);
        EXPECT_EQ(details.known, c.known);
        if (c.known) {
            EXPECT_EQ(details.restarts, 4u);
            EXPECT_TRUE(details.ended_before);
            EXPECT_EQ(details.last_wait_status, 3 << 8);
            EXPECT_GE(details.last_end_age_ns, 120 * 1'000'000'000LL);
            EXPECT_LT(details.last_end_age_ns, 130 * 1'000'000'000LL);
        }
        if (c.child_counts) {
            EXPECT_GT(details.child, 0);
            // The holder has exactly this one child, so the pid in the details is matched against
            // the process table and not just against the record.
            EXPECT_EQ(harness::children_of(holder.pid), std::vector<pid_t>{details.child});
        } else {
            EXPECT_EQ(details.child, 0);
        }
        // This child still shares the lock on the pidfile. Left alive, it would keep the next
        // case's holder blocked in flock, and the test would wait for that publisher for ever.
        for (const pid_t child : harness::children_of(holder.pid))
            kill(child, SIGKILL); // the holder's own child, by its id
    }
}

struct format_case {
    const char* name;
    status_view view;
    const char* line;
    const char* json;
};

// Negative numbers stand for what is not known: age_s below 0 gives a child age of -1, and ago_s
// below 0 means that no run has ended before, while 0 is an end just now.
status_view view_of(pid_t child, std::int64_t age_s, const char* missing, bool known, std::uint32_t restarts,
                    int wait_status, std::int64_t ago_s)
{
    status_view view;
    view.supervisor = 812;
    view.child = child;
    // Adds all but one nanosecond of a further second, so the expected texts hold only if ages are
    // cut down to whole seconds: 45 becomes 45.999999999 s and must still print as 45 s.
    view.child_age_ns = age_s < 0 ? -1 : age_s * 1'000'000'000LL + 999'999'999;
    view.child_missing = missing;
    view.details.known = known;
    view.details.restarts = restarts;
    view.details.ended_before = ago_s >= 0;
    view.details.last_wait_status = wait_status;
    view.details.last_end_age_ns = ago_s < 0 ? 0 : ago_s * 1'000'000'000LL;
    return view;
}

TEST(StatusFormat, TheLineAndTheObjectSayTheSame)
{
    const int killed_by_kill = SIGKILL;
    // In a wait status the low seven bits are the signal and 0x80 is the core dump flag, so this
    // is 11 + 128 = 139.
    const int dumped_segv = SIGSEGV | 0x80;
    // The line shows at most two units and leaves out a zero one, while the object keeps plain
    // seconds: 187259 s reads "2 d 4 h", losing the last 59 s, and 86400 s reads "1 d". What is
    // unknown is left out of the line but is null in the object.
    const std::vector<format_case> cases = {
        {"no record, as before", view_of(4471, -1, nullptr, false, 0, 0, -1), "running, pid 812, child pid 4471\n",
         "{\"running\":true,\"pid\":812,\"child_pid\":4471,\"child_uptime_s\":null,\"restarts\":null,"
         "\"last_end\":null}\n"},
        {"no record, no child pidfile", view_of(0, -1, nullptr, false, 0, 0, -1), "running, pid 812\n",
         "{\"running\":true,\"pid\":812,\"child_pid\":null,\"child_uptime_s\":null,\"restarts\":null,"
         "\"last_end\":null}\n"},
        {"the example", view_of(4471, 3 * 3600 + 12 * 60, nullptr, true, 4, 3 << 8, 120),
         "running, pid 812, child pid 4471 up 3 h 12 min, 4 restarts, last: exited with status 3 2 min ago\n",
         "{\"running\":true,\"pid\":812,\"child_pid\":4471,\"child_uptime_s\":11520,\"restarts\":4,"
         "\"last_end\":{\"exit_status\":3,\"ago_s\":120}}\n"},
        {"first run", view_of(4471, 45, nullptr, true, 0, 0, -1),
         "running, pid 812, child pid 4471 up 45 s, 0 restarts\n",
         "{\"running\":true,\"pid\":812,\"child_pid\":4471,\"child_uptime_s\":45,\"restarts\":0,"
         "\"last_end\":null}\n"},
        {"between runs", view_of(0, -1, "no child running", true, 1, killed_by_kill, 0),
         "running, pid 812, no child running, 1 restart, last: killed by SIGKILL 0 s ago\n",
         "{\"running\":true,\"pid\":812,\"child_pid\":null,\"child_uptime_s\":null,\"restarts\":1,"
         "\"last_end\":{\"signal\":9,\"core_dumped\":false,\"ago_s\":0}}\n"},
        {"days and a core", view_of(7, 2 * 86400 + 4 * 3600 + 59, nullptr, true, 12, dumped_segv, 3 * 3600),
         "running, pid 812, child pid 7 up 2 d 4 h, 12 restarts, last: killed by SIGSEGV (core dumped) 3 h ago\n",
         "{\"running\":true,\"pid\":812,\"child_pid\":7,\"child_uptime_s\":187259,\"restarts\":12,"
         "\"last_end\":{\"signal\":11,\"core_dumped\":true,\"ago_s\":10800}}\n"},
        {"whole units", view_of(7, 86400, nullptr, true, 2, 0, 3600 + 60),
         "running, pid 812, child pid 7 up 1 d, 2 restarts, last: exited with status 0 1 h 1 min ago\n",
         "{\"running\":true,\"pid\":812,\"child_pid\":7,\"child_uptime_s\":86400,\"restarts\":2,"
         "\"last_end\":{\"exit_status\":0,\"ago_s\":3660}}\n"},
    };
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[512];
        // The string is built from the returned length, so a wrong count fails the comparison even
        // when the text in the buffer is right.
        EXPECT_EQ(std::string(buffer, format_status_line(c.view, buffer, sizeof buffer)), c.line);
        EXPECT_EQ(std::string(buffer, format_status_json(c.view, buffer, sizeof buffer)), c.json);
    }
    char buffer[64];
    EXPECT_EQ(std::string(buffer, format_not_running_json(true, buffer, sizeof buffer)),
              "{\"running\":false,\"stale_pidfile\":true}\n");
    // Cut to fit, still terminated.
    char small[16];
    // The result is what was stored, 15 characters in 16 bytes, and not the length the full line
    // would have had, as snprintf would return.
    EXPECT_EQ(format_status_line(cases[2].view, small, sizeof small), sizeof small - 1);
    // Built without a length this time, so it depends on the terminator being there.
    EXPECT_EQ(std::string(small), "running, pid 81");
}

} // namespace
