// Rotation of the output file by the supervisor itself, between lines, and
// the output file opened anew on SIGHUP.
#include "supervise/rotation.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/guarded_open.h"
#include "supervise/record.h"
#include "supervise/relay.h"

namespace {

// name.number into buffer (PATH_MAX bytes); number 0 is name itself.
bool copy_name(char* buffer, const char* name, int number)
{
    const int length = number == 0 ? std::snprintf(buffer, PATH_MAX, "%s", name)
                                   : std::snprintf(buffer, PATH_MAX, "%s.%d", name, number);
    if (length < 0 || length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

int output_directory(const supervisor& state)
{
    return state.held.start_dir_fd >= 0 ? state.held.start_dir_fd : AT_FDCWD;
}

// A rotation that could not be done is tried again once the file has grown
// by the size once more, not at every line.
void postpone_rotation(const supervisor& state, destination& file)
{
    file.rotation.at = file.rotation.size + state.options.rotate_size;
}

// Whether the file just opened (reopened) is the one open now as far as its
// line goes: the same file (device and inode), and not one emptied in place
// since (copied and truncated by an outside rotation), where nothing of the
// line it was in is left.
bool same_file(int open_fd, const struct stat& reopened)
{
    struct stat open_file;
    return fstat(open_fd, &open_file) == 0 && open_file.st_dev == reopened.st_dev &&
           open_file.st_ino == reopened.st_ino && !(S_ISREG(reopened.st_mode) && reopened.st_size == 0);
}

// The file just opened takes the place of the one written so far, and its
// size and whether it rotates are its own. The same file goes on with the
// line it is in, its newline still owed if one is; any other starts clean:
// what comes next starts a line there (with its mark, and a chunk that went
// to the old file only in part goes to the new one whole), and whatever
// another writer left in it is not ours to end. A file that cannot be
// looked at counts as another, and is written to without rotating, as one
// that was never regular.
void use_new_file(const supervisor& state, destination& file, int fd)
{
    struct stat info;
    const bool known = fstat(fd, &info) == 0;
    if (!known || !same_file(file.fd, info)) {
        file.mid_line = false;
        file.newline_owed = false;
        if (file.marked) {
            file.done = file.chunk;
            file.mark_done = 0;
        }
    }
    (void)close(file.fd); // written to the end; nothing to report
    file.fd = fd;
    if (state.options.rotate_size == 0)
        return;
    file.rotation.on = known && S_ISREG(info.st_mode);
    file.rotation.size = file.rotation.on ? static_cast<std::uint64_t>(info.st_size) : 0;
    file.rotation.at = state.options.rotate_size;
}

// Rotates the file named name in directory_fd.
void rotate_in(supervisor& state, destination& file, int directory_fd, const char* name)
{
    struct stat open_file;
    struct stat named;
    if (fstat(file.fd, &open_file) == -1) {
        warn("fstat");
        postpone_rotation(state, file);
        return;
    }
    // Moved away already (an outside rotation before its SIGHUP): the copies
    // are not ours to shift; only a new file is wanted. The look follows a
    // link there only to compare what it finds with the open file.
    const bool still_named = fstatat(directory_fd, name, &named, 0) == 0 && named.st_dev == open_file.st_dev &&
                             named.st_ino == open_file.st_ino;
    // Copies numbered above those known to be there are not looked for:
    // with a large --rotate-keep most renames would find nothing.
    const int keep = state.options.rotate_keep;
    const int highest = file.rotation.copies >= 0 ? file.rotation.copies : keep;
    file.rotation.copies = -1;
    if (still_named) {
        const int copies = shift_copies(directory_fd, name, keep, highest);
        if (copies == -1) {
            warn("rotate %s", file.path);
            postpone_rotation(state, file);
            return;
        }
        file.rotation.copies = copies;
    }
    const int reopened = guarded_open(directory_fd, name, O_CREAT | O_WRONLY | O_APPEND | O_NONBLOCK,
                                      static_cast<mode_t>(state.options.output_file_mode));
    if (reopened == -1) {
        // The lines go on into the file as it was renamed: none is lost.
        warn("open");
        postpone_rotation(state, file);
        return;
    }
    // A regular file never waits for room, so no write watch is on it.
    use_new_file(state, file, reopened);
}

// Opens one file destination again.
void reopen(supervisor& state, destination& file)
{
    // Rotated from outside, most likely: its copies are looked for anew.
    file.rotation.copies = -1;
    // Without waiting for a FIFO's reader: the loop must go on. The
    // command may have put a link on the way: only root's or ours are
    // followed.
    const int reopened = guarded_open(output_directory(state), file.path, O_CREAT | O_WRONLY | O_APPEND | O_NONBLOCK,
                                      static_cast<mode_t>(state.options.output_file_mode));
    if (reopened == -1) {
        // Keep the file already open rather than lose every later line; the
        // next SIGHUP tries again.
        warn("open");
        return;
    }
    use_new_file(state, file, reopened);
}

} // namespace

int rotate_files(int directory_fd, const char* name, int keep)
{
    return shift_copies(directory_fd, name, keep, keep) == -1 ? -1 : 0;
}

int shift_copies(int directory_fd, const char* name, int keep, int highest)
{
    if (keep < 0 || highest < 0) {
        errno = EINVAL;
        return -1;
    }
    char from[PATH_MAX];
    char to[PATH_MAX];
    // The oldest goes first and explicitly: with a gap below it no rename
    // would replace it, and it would stay as if it had been shifted.
    if (highest >= keep) {
        if (!copy_name(to, name, keep))
            return -1;
        if (unlinkat(directory_fd, to, 0) == -1 && errno != ENOENT)
            return -1;
    }
    int highest_after = 0;
    const int first = highest < keep ? highest : keep - 1;
    for (int number = first; number >= 0; --number) {
        if (!copy_name(from, name, number) || !copy_name(to, name, number + 1))
            return -1;
        // Above the copies known to be there, one may have been put in
        // place since: it is never replaced, and every copy is shifted.
        const bool beyond_known = number == first && highest < keep;
        const int renamed = beyond_known ? rename_without_replacing(directory_fd, from, to)
                                         : renameat(directory_fd, from, directory_fd, to);
        if (renamed == 0) {
            if (highest_after == 0)
                highest_after = number + 1;
        } else if (beyond_known && errno == EEXIST) {
            return shift_copies(directory_fd, name, keep, keep);
        } else if (errno != ENOENT) {
            return -1;
        }
    }
    return highest_after;
}

void prepare_rotation(supervisor& state, destination& file)
{
    if (state.options.rotate_size == 0 || file.fd < 0)
        return;
    struct stat info;
    if (fstat(file.fd, &info) == -1) {
        warn("fstat");
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        warnx("%s is not a regular file: it is not rotated", file.path);
        return;
    }
    file.rotation.on = true;
    file.rotation.size = static_cast<std::uint64_t>(info.st_size);
    file.rotation.at = state.options.rotate_size;
}

void rotate_output_file(supervisor& state, destination& file)
{
    // The copies are renamed and removed in the directory itself, reached
    // as a guarded open reaches it: whoever can write a directory on the
    // way cannot make us rename, remove or create files elsewhere.
    char name[NAME_MAX + 1];
    const int directory_fd = guarded_open_directory(output_directory(state), file.path, name);
    if (directory_fd == -1) {
        // As when the new file cannot be made: lines go on into the old one.
        warn("open");
        postpone_rotation(state, file);
        return;
    }
    rotate_in(state, file, directory_fd, name);
    (void)close(directory_fd); // O_PATH: nothing to lose
}

void reopen_output_file(supervisor& state)
{
    for (destination& file : state.relay.destinations)
        if (file.in_use && file.path != nullptr)
            reopen(state, file);
}
