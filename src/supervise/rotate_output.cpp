// Rotation of the output file by the supervisor itself, between lines.
#include <cerrno>
#include <climits>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/guarded_open.h"
#include "host/stream.h"
#include "supervise/relay.h"
#include "supervise/rotate.h"
#include "supervise/record.h"

namespace {

int output_directory(const supervisor& state)
{
    return state.held.start_dir_fd >= 0 ? state.held.start_dir_fd : AT_FDCWD;
}

// A rotation that could not be done is tried again once the file has grown
// by the size once more, not at every line.
void postpone_rotation(supervisor& state)
{
    state.rotate_at = state.output_file_size + state.options.rotate_size;
}

// The file just opened takes the place of the one written so far; a new
// file starts with a new line.
void use_new_output_file(supervisor& state, int fd)
{
    (void)close(state.output_file_fd); // written to the end; nothing to report
    state.output_file_fd = fd;
    state.relay.file_mid_line = false;
    state.relay.file_torn = false;
    output_file_reopened(state);
}

// Rotates the file named name in directory_fd.
void rotate_in(supervisor& state, int directory_fd, const char* name)
{
    struct stat open_file;
    struct stat named;
    if (fstat(state.output_file_fd, &open_file) == -1) {
        warn("fstat");
        postpone_rotation(state);
        return;
    }
    // Moved away already (an outside rotation before its SIGHUP): the copies
    // are not ours to shift; only a new file is wanted. The look follows a
    // link there only to compare what it finds with the open file.
    const bool still_named = fstatat(directory_fd, name, &named, 0) == 0 && named.st_dev == open_file.st_dev &&
                             named.st_ino == open_file.st_ino;
    if (still_named && rotate_files(directory_fd, name, state.options.rotate_keep) == -1) {
        warn("rotate %s", state.options.output_file);
        postpone_rotation(state);
        return;
    }
    const int reopened = guarded_open(directory_fd, name, O_CREAT | O_WRONLY | O_APPEND | O_NONBLOCK,
                                      static_cast<mode_t>(state.options.output_file_mode));
    if (reopened == -1) {
        // The lines go on into the file as it was renamed: none is lost.
        warn("open");
        postpone_rotation(state);
        return;
    }
    // A regular file never waits for room, so no write watch is on it.
    use_new_output_file(state, reopened);
}

} // namespace

void prepare_rotation(supervisor& state)
{
    if (state.options.rotate_size == 0 || state.output_file_fd < 0)
        return;
    struct stat info;
    if (fstat(state.output_file_fd, &info) == -1) {
        warn("fstat");
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        warnx("%s is not a regular file: it is not rotated", state.options.output_file);
        return;
    }
    state.rotating = true;
    state.output_file_size = static_cast<std::uint64_t>(info.st_size);
    state.rotate_at = state.options.rotate_size;
}

void output_file_reopened(supervisor& state)
{
    if (state.options.rotate_size == 0)
        return;
    struct stat info;
    // A file that cannot be looked at, or is no longer a regular one, is
    // written to without rotating, as one that was never regular.
    state.rotating = fstat(state.output_file_fd, &info) == 0 && S_ISREG(info.st_mode);
    state.output_file_size = state.rotating ? static_cast<std::uint64_t>(info.st_size) : 0;
    state.rotate_at = state.options.rotate_size;
}

void rotate_output_file(supervisor& state)
{
    // The copies are renamed and removed in the directory itself, reached
    // as a guarded open reaches it: whoever can write a directory on the
    // way cannot make us rename, remove or create files elsewhere.
    char name[NAME_MAX + 1];
    const int directory_fd = guarded_open_directory(output_directory(state), state.options.output_file, name);
    if (directory_fd == -1) {
        // As when the new file cannot be made: lines go on into the old one.
        warn("open");
        postpone_rotation(state);
        return;
    }
    rotate_in(state, directory_fd, name);
    (void)close(directory_fd); // O_PATH: nothing to lose
}

void reopen_output_file(supervisor& state)
{
    // Without waiting for a FIFO's reader: the loop must go on. The
    // command may have put a link on the way: only root's or ours are
    // followed.
    const int reopened = guarded_open(output_directory(state), state.options.output_file,
                                      O_CREAT | O_WRONLY | O_APPEND | O_NONBLOCK,
                                      static_cast<mode_t>(state.options.output_file_mode));
    if (reopened == -1) {
        // Keep the file already open rather than lose every later line; the
        // next SIGHUP tries again.
        warn("open");
        return;
    }
    use_new_output_file(state, reopened);
}

void prepare_relay(supervisor& state, int output_file_fd)
{
    state.output_file_fd = output_file_fd;
    // The file was opened by this process; a FIFO given to -o then fails a
    // write with EAGAIN instead of waiting for its reader.
    if (state.output_file_fd >= 0)
        (void)set_nonblocking(state.output_file_fd); // cannot fail on our own descriptor
    prepare_rotation(state);
    if (state.options.keep_stdio != 0 && !state.options.send_to_syslog && state.output_file_fd == -1) {
        bool is_socket = false;
        const int fd = open_nonblocking_writer(STDOUT_FILENO, &is_socket);
        // A FIFO that lost its reader cannot be opened again; writes to it
        // fail at once, so standard output itself serves.
        if (fd >= 0) {
            state.stdout_fd = fd;
            state.stdout_is_socket = is_socket;
        }
    }
}

void release_relay(supervisor& state)
{
    // The process is ending; a failed close changes nothing for it.
    if (state.output_file_fd >= 0)
        (void)close(state.output_file_fd);
    if (state.stdout_fd > STDERR_FILENO)
        (void)close(state.stdout_fd);
}
