// What a command run as another user can do to the paths root opens for it:
// it may write a directory on the way to the output file or an env file,
// and put a symbolic link there to a file of root's. Root follows only links
// of root's (or its own) and writes to nothing but a regular file, a FIFO or
// a character device, at the start, at a re-open on SIGHUP, at a rotation
// and at every later read of an env file.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <ostream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace harness {

// What a failed comparison of root's files shows.
void PrintTo(const file_snapshot& file, std::ostream* out)
{
    if (!file.exists)
        *out << "(none)";
    else
        *out << "inode " << file.inode << ": \"" << file.content << "\"";
}

} // namespace harness

namespace {

using harness::probe_binary;

const char* root_and_nobody_missing()
{
    if (!harness::running_as_root())
        return "needs root to run the command as another user and to own the files it attacks";
    if (getpwnam("nobody") == nullptr)
        return "this host has no user nobody";
    return nullptr;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The test's directory, which nobody may pass but not write, with:
//   shared/           a directory nobody may write, where the command plants
//                     links, with logs/ and conf/ that nobody may write too
//   secret            a file only root may read or write: the attacks' aim
//   secret.env        likewise, an env file
//   private/          a directory only root may enter, holding out.log and
//                     app.env of root's; private/created must never appear
// In the cases' texts SHARED and DIR stand for those two directories.
struct attack_setting {
    harness::temp_dir dir;
    std::string shared = harness::writable_by_all(dir, "shared");

    attack_setting()
    {
        EXPECT_FALSE(shared.empty());
        for (const char* name : {"logs", "conf"}) {
            const std::string path = shared + "/" + name;
            EXPECT_EQ(mkdir(path.c_str(), 0777), 0);
            EXPECT_EQ(chmod(path.c_str(), 0777), 0); // past the umask
        }
        EXPECT_EQ(mkdir((dir / "private").c_str(), 0700), 0);
        for (const auto& [name, content] :
             {std::pair<std::string, std::string>{"secret", "root's secret\n"},
              {"secret.env", "SECRET=root-only\n"},
              {"private/out.log", "root's log\n"},
              {"private/app.env", "SECRET=root-only\n"}}) {
            harness::write_file(dir / name, content);
            EXPECT_EQ(chmod((dir / name).c_str(), 0600), 0);
        }
    }

    std::string expand(const std::string& text) const
    {
        return replace_all(replace_all(text, "SHARED", shared), "DIR", dir.path);
    }

    std::vector<std::string> expand(const std::vector<std::string>& texts) const
    {
        std::vector<std::string> expanded;
        for (const auto& text : texts)
            expanded.push_back(expand(text));
        return expanded;
    }

    // What of root's the attacks aim at, to show it untouched.
    std::vector<harness::file_snapshot> roots_files() const
    {
        std::vector<harness::file_snapshot> files;
        for (const char* name : {"secret", "secret.env", "private/out.log", "private/app.env", "private/created"})
            files.push_back(harness::snapshot(dir / name));
        return files;
    }
};

// A symbolic link at path to target, owned by the command's user as if it
// had put it there.
void plant_users_link(const std::string& target, const std::string& path)
{
    const passwd* nobody = getpwnam("nobody");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
}

// Root's own link at path to target, replacing whatever was there.
void place_roots_link(const std::string& target, const std::string& path)
{
    const std::string placed = path + ".new";
    ASSERT_EQ(symlink(target.c_str(), placed.c_str()), 0) << placed;
    ASSERT_EQ(rename(placed.c_str(), path.c_str()), 0) << path;
}

struct start_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> users_links; // path, target: put there by the user
    std::vector<std::pair<std::string, std::string>> roots_links; // path, target: root's
    std::string output;  // -o
    int status;          // the caller's
    std::string message; // its standard error, without "sentrel: "
    std::string written; // status 0: where the command's line lands
};

const start_case start_cases[] = {
    {"the user's link in the file's place", {{"SHARED/out.log", "DIR/secret"}}, {}, "SHARED/out.log", 7,
     "open: Permission denied\n", ""},
    {"the user's link to a file of root's still to be made", {{"SHARED/out.log", "DIR/private/created"}}, {},
     "SHARED/out.log", 7, "open: Permission denied\n", ""},
    {"the user's link in place of a directory on the way", {{"SHARED/logdir", "DIR/private"}}, {},
     "SHARED/logdir/out.log", 7, "open: Permission denied\n", ""},
    {"a directory", {}, {}, "DIR", 7, "open: Is a directory\n", ""},
    {"a socket", {}, {}, "DIR/socket", 7, "open: No such device or address\n", ""},
    {"root's relative link to a file", {}, {{"DIR/current.log", "real.log"}}, "DIR/current.log", 0, "",
     "DIR/real.log"},
    {"root's link to a directory on the way, and another to the file", {},
     {{"DIR/logs", "DIR/real"}, {"DIR/real/out.log", "../real.log"}}, "DIR/logs/out.log", 0, "", "DIR/real.log"},
};

TEST(LinkGuard, TheStartRefusesTheUsersLinksAndWhatIsNotAFileAndFollowsRootsLinks)
{
    if (const char* reason = root_and_nobody_missing())
        GTEST_SKIP() << reason;
    for (const auto& c : start_cases) {
        SCOPED_TRACE(c.name);
        attack_setting setting;
        ASSERT_EQ(mkdir((setting.dir / "real").c_str(), 0755), 0);
        const int socket = harness::bind_datagram_socket(setting.dir / "socket");
        ASSERT_NE(socket, -1);
        for (const auto& [path, target] : c.users_links)
            plant_users_link(setting.expand(target), setting.expand(path));
        for (const auto& [path, target] : c.roots_links)
            place_roots_link(setting.expand(target), setting.expand(path));
        const auto before = setting.roots_files();

        const auto caller = harness::run_sentrel(
            {"-u", "nobody", "-o", setting.expand(c.output), probe_binary, "out:line", "exit:0"});
        EXPECT_EQ(caller.exit_code(), c.status);
        if (caller.exit_code() == 0) {
            EXPECT_TRUE(harness::exited_with(harness::wait_for_detached_exit(caller.detached), 1));
        }
        if (c.status == 0) {
            EXPECT_EQ(harness::read_file(setting.expand(c.written)), "line\n");
        } else {
            EXPECT_EQ(caller.err, "sentrel: " + c.message);
        }
        EXPECT_EQ(setting.roots_files(), before);
        close(socket);
    }
}

// The links under /proc lead to the open file itself, whatever their text
// says: standard output on a file that has lost its name still works.
TEST(LinkGuard, ALinkUnderProcLeadsToTheOpenFile)
{
    harness::temp_dir dir;
    const std::string caller_out = dir / "caller.out";
    const int kept = open(caller_out.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_NE(kept, -1);
    harness::run_options options;
    options.stdout_path = caller_out;
    options.working_directory = dir.path;
    options.in_child = [&] {
        if (unlink(caller_out.c_str()) != 0)
            _exit(125);
    };
    const auto caller = harness::run_sentrel({"-o", "/dev/stdout", probe_binary, "out:line", "exit:0"}, options);
    ASSERT_EQ(caller.exit_code(), 0) << caller.err;
    EXPECT_TRUE(harness::exited_with(harness::wait_for_detached_exit(caller.detached), 1));
    char text[16] = {};
    EXPECT_EQ(pread(kept, text, sizeof text - 1, 0), 5);
    EXPECT_STREQ(text, "line\n");
    EXPECT_FALSE(harness::file_exists(caller_out + " (deleted)"));
    close(kept);
}

struct reopen_case {
    const char* name;
    std::string output;              // -o
    std::vector<std::string> plant;  // the command's steps before SIGHUP
    std::pair<std::string, std::string> roots_link; // path, target: root points it anew before SIGHUP
    bool refused;                    // the re-open is refused: a warning, the old file kept
    std::string after;               // where the line after SIGHUP lands
};

const reopen_case reopen_cases[] = {
    {"the user's link in the file's place", "SHARED/out.log",
     {"move:SHARED/out.log:SHARED/out.log.old", "link:DIR/secret:SHARED/out.log"}, {}, true, "SHARED/out.log.old"},
    {"the user's link to a file of root's still to be made", "SHARED/out.log",
     {"move:SHARED/out.log:SHARED/out.log.old", "link:DIR/private/created:SHARED/out.log"}, {}, true,
     "SHARED/out.log.old"},
    {"the user's link in place of a directory on the way", "SHARED/logs/out.log",
     {"move:SHARED/logs:SHARED/logs.old", "link:DIR/private:SHARED/logs"}, {}, true, "SHARED/logs.old/out.log"},
    {"root's link pointed at another file", "DIR/current.log", {}, {"DIR/current.log", "DIR/b.log"}, false,
     "DIR/b.log"},
};

TEST(LinkGuard, AReopenOnSighupRefusesTheUsersLinksAndKeepsTheOldFile)
{
    if (const char* reason = root_and_nobody_missing())
        GTEST_SKIP() << reason;
    for (const auto& c : reopen_cases) {
        SCOPED_TRACE(c.name);
        attack_setting setting;
        place_roots_link(setting.dir / "a.log", setting.dir / "current.log");
        const auto before = setting.roots_files();
        const std::string go = setting.dir / "go";
        const std::string err = setting.dir / "supervisor.err";

        std::vector<std::string> args{"-u", "nobody", "-H", "-o", setting.expand(c.output),
                                      "-P", setting.dir / "s.pid", probe_binary, "out:before"};
        for (const auto& step : setting.expand(c.plant))
            args.push_back(step);
        args.insert(args.end(), {"touch:" + setting.shared + "/planted", "wait-file:" + go, "out:after", "pause"});
        harness::run_options options;
        options.stderr_path = err;
        const auto caller = harness::run_sentrel(args, options);
        ASSERT_EQ(caller.exit_code(), 0) << caller.err;
        const pid_t supervisor = harness::read_pid_file(setting.dir / "s.pid");
        ASSERT_GT(supervisor, 0);
        harness::process_guard guard({supervisor});
        ASSERT_TRUE(harness::wait_until([&] { return harness::file_exists(setting.shared + "/planted"); }));
        if (!c.roots_link.first.empty())
            place_roots_link(setting.expand(c.roots_link.second), setting.expand(c.roots_link.first));

        ASSERT_EQ(kill(supervisor, SIGHUP), 0);
        const std::string after = setting.expand(c.after);
        // The warning, or the new file, tells that the re-open is done.
        EXPECT_TRUE(harness::wait_until([&] {
            return c.refused ? harness::read_file(err) == "sentrel: open: Permission denied\n"
                             : harness::file_exists(after);
        })) << harness::read_file(err);
        harness::write_file(go, "");
        EXPECT_TRUE(harness::wait_until([&] { return harness::read_file(after).ends_with("after\n"); }))
            << harness::read_file(after);
        EXPECT_EQ(harness::read_file(after), c.refused ? "before\nafter\n" : "after\n");
        EXPECT_EQ(setting.roots_files(), before);
        EXPECT_EQ(kill(supervisor, SIGTERM), 0);
        EXPECT_TRUE(harness::exited_with(harness::wait_for_exit(supervisor), 1));
        EXPECT_EQ(harness::read_file(err), c.refused ? "sentrel: open: Permission denied\n" : "");
    }
}

struct rotation_case {
    const char* name;
    std::string output;             // -o
    std::vector<std::string> plant; // the command's steps before the lines that rotate
    std::string kept;               // where every line stays
};

const rotation_case rotation_cases[] = {
    {"the user's link in the file's place", "SHARED/out.log",
     {"move:SHARED/out.log:SHARED/out.log.old", "link:DIR/secret:SHARED/out.log"}, "SHARED/out.log.old"},
    {"the user's link to a file of root's still to be made", "SHARED/out.log",
     {"move:SHARED/out.log:SHARED/out.log.old", "link:DIR/private/created:SHARED/out.log"}, "SHARED/out.log.old"},
    {"the user's link in place of a directory on the way", "SHARED/logs/out.log",
     {"move:SHARED/logs:SHARED/logs.old", "link:DIR/private:SHARED/logs"}, "SHARED/logs.old/out.log"},
};

TEST(LinkGuard, ARotationRefusesTheUsersLinksAndKeepsEveryLineInTheOldFile)
{
    if (const char* reason = root_and_nobody_missing())
        GTEST_SKIP() << reason;
    constexpr int line_count = 600; // past 4096 bytes
    std::string lines = "before\n";
    for (int i = 0; i < line_count; ++i)
        lines += "line " + std::to_string(i) + "\n";
    for (const auto& c : rotation_cases) {
        SCOPED_TRACE(c.name);
        attack_setting setting;
        const auto before = setting.roots_files();
        std::vector<std::string> steps{"out:before"};
        for (const auto& step : setting.expand(c.plant))
            steps.push_back(step);
        steps.push_back("repeat:" + std::to_string(line_count) + ":line");
        const auto run = harness::run_supervised_to_end(
            setting.dir,
            {"-u", "nobody", "--rotate-size=4096", "--rotate-keep=1", "-o", setting.expand(c.output)}, steps);
        ASSERT_EQ(run.caller.exit_code(), 0) << run.caller.err;
        EXPECT_TRUE(harness::exited_with(run.supervisor_status, 1));
        EXPECT_EQ(harness::read_file(setting.dir / "caller.err"), "sentrel: open: Permission denied\n");
        EXPECT_EQ(harness::read_file(setting.expand(c.kept)), lines);
        EXPECT_EQ(setting.roots_files(), before);
    }
}

struct env_case {
    const char* name;
    std::string env_file;           // --env-file
    std::vector<std::string> plant; // the command's steps in its first run
    std::size_t runs;               // runs that got a child
    std::string warning;            // the supervisor's, at the restart
};

const env_case env_cases[] = {
    {"the user's link in the file's place", "SHARED/app.env", {"link:DIR/secret.env:SHARED/app.env"}, 1,
     "sentrel: SHARED/app.env: Permission denied\n"},
    {"the user's link in place of a directory on the way", "SHARED/conf/app.env",
     {"move:SHARED/conf:SHARED/conf.old", "link:DIR/private:SHARED/conf"}, 1,
     "sentrel: SHARED/conf/app.env: Permission denied\n"},
    {"root's link", "DIR/current.env", {}, 2, ""},
};

TEST(LinkGuard, ARereadEnvFileRefusesTheUsersLinks)
{
    if (const char* reason = root_and_nobody_missing())
        GTEST_SKIP() << reason;
    for (const auto& c : env_cases) {
        SCOPED_TRACE(c.name);
        attack_setting setting;
        for (const char* name : {"SHARED/app.env", "SHARED/conf/app.env", "DIR/real.env"})
            harness::write_file(setting.expand(name), "STAGE=given\n");
        place_roots_link("real.env", setting.dir / "current.env");
        const auto before = setting.roots_files();
        std::vector<std::string> steps{"stamp:" + setting.shared + "/runs", "environ:" + setting.shared + "/environ"};
        for (const auto& step : setting.expand(c.plant))
            steps.push_back(step);
        const auto run = harness::run_supervised_to_end(
            setting.dir, {"-r", "-C", "1", "-u", "nobody", "--env-file=" + setting.expand(c.env_file)},
            steps);
        ASSERT_EQ(run.caller.exit_code(), 0) << run.caller.err;
        EXPECT_TRUE(harness::exited_with(run.supervisor_status, 1));
        EXPECT_EQ(harness::read_stamps(setting.shared + "/runs").size(), c.runs);
        auto seen = harness::wait_for_report(setting.shared + "/environ");
        EXPECT_EQ(seen.count("SECRET"), 0u);
        EXPECT_EQ(seen["STAGE"], "given");
        EXPECT_EQ(harness::read_file(setting.dir / "caller.err"), setting.expand(c.warning));
        EXPECT_EQ(setting.roots_files(), before);
    }
}

// A directory on the way to a pidfile that the command's user may write
// can be swapped for a link between two starts: root, opening the pidfile
// at the next start, must not create or truncate a file where the link
// leads. A link of root's on the way is followed as before.
TEST(LinkGuard, APidfileIsNeverOpenedThroughTheUsersLinkOnTheWay)
{
    if (const char* reason = root_and_nobody_missing())
        GTEST_SKIP() << reason;
    struct pidfile_case {
        const char* option;
        const char* path;   // through SHARED/run, the user's link to DIR/private
        const char* prefix; // of the message
    };
    const pidfile_case cases[] = {
        {"-p", "SHARED/run/out.log", "pidfile"},  // would truncate root's file
        {"-P", "SHARED/run/created", "ppidfile"}, // would create one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.path);
        attack_setting setting;
        plant_users_link(setting.dir / "private", setting.shared + "/run");
        const auto before = setting.roots_files();
        const std::string path = setting.expand(c.path);
        const auto caller = harness::run_sentrel({"-u", "nobody", c.option, path, probe_binary, "exit:0"});
        EXPECT_EQ(caller.exit_code(), 2);
        EXPECT_EQ(caller.err, std::string("sentrel: ") + c.prefix + " ``" + path + "'': Permission denied\n");
        EXPECT_EQ(setting.roots_files(), before);
    }
    attack_setting setting;
    ASSERT_EQ(mkdir((setting.dir / "real").c_str(), 0755), 0);
    place_roots_link(setting.dir / "real", setting.dir / "run");
    const auto caller =
        harness::run_sentrel({"--foreground", "-P", setting.dir / "run/s.pid", probe_binary, "touch:" + (setting.dir / "ran")});
    EXPECT_EQ(caller.exit_code(), 0) << caller.err;
    EXPECT_TRUE(harness::file_exists(setting.dir / "ran"));
}

} // namespace
