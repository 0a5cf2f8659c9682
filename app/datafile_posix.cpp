// Opening and reading the data file on POSIX. See datafile.h.
#include "app/datafile.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Standard input as data: a description of our own, non-blocking, where it
// is a stream (the shell's stdin keeps its flags); a file is shared as it
// is, it never blocks.
int open_stdin() {
    if (::lseek(STDIN_FILENO, 0, SEEK_CUR) < 0) {
        int fd = ::open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) return fd;
    }
    // A socket cannot be opened again: read with a look first.
    return ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
}

} // namespace

FILE* open_data(const char* name) {
    // O_NONBLOCK: a FIFO must not hold the program before its console and
    // port are up, nor its reads the wire; for regular files it changes nothing.
    int fd = data_is_stdin(name) ? open_stdin() : ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    // A directory opens, but every read fails: it would replay as an
    // endless empty file.
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return nullptr;
    }
    FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        int err = errno;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    // A pass of a usual track in one read, not one every few blocks: the
    // replay's system calls stay those of the line and the console.
    std::setvbuf(f, nullptr, _IOFBF, 64 * 1024);
    return f;
}

bool data_is_stdin(const std::string& name) { return name == "-"; }

std::string data_read_once_kind(const std::string& name) {
    struct stat st{};
    if (data_is_stdin(name)) {
        if (::fstat(STDIN_FILENO, &st) != 0 || ::lseek(STDIN_FILENO, 0, SEEK_CUR) >= 0) return "";
        if (::isatty(STDIN_FILENO)) return "a terminal";
        if (S_ISSOCK(st.st_mode)) return "a socket";
        return "a pipe";
    }
    if (::stat(name.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) return "a FIFO";
    return "";
}

DataSource::DataSource(FILE* f) : f_(f), handle_(::fileno(f)) {
    // A stream without a descriptor (a C library stream of memory or of
    // functions) is read and rewound through the C library alone.
    rewindable_ = handle_ < 0 || ::lseek(handle_, 0, SEEK_CUR) >= 0;
    const int fl = ::fcntl(handle_, F_GETFL);
    look_first_ = !rewindable_ && fl >= 0 && (fl & O_NONBLOCK) == 0;
    struct stat st{};
    fifo_ = ::fstat(handle_, &st) == 0 && S_ISFIFO(st.st_mode);
}

DataRead DataSource::read(char* buf, size_t n, size_t* got) {
    *got = 0;
    if (rewindable_) {
        *got = std::fread(buf, 1, n, f_);
        return *got > 0 ? DataRead::BYTES : DataRead::END;
    }
    // A stream past the C library, whose reads would take a pause of the
    // writer for its end.
    if (look_first_) {
        struct pollfd pf{handle_, POLLIN, 0};
        if (::poll(&pf, 1, 0) == 0) return DataRead::LATER;
    }
    for (;;) {
        const ssize_t r = ::read(handle_, buf, n);
        if (r > 0) {
            *got = size_t(r);
            return DataRead::BYTES;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return DataRead::LATER;
        if (r < 0 || !fifo_) return DataRead::END;
        // A FIFO or pipe reads 0 with no writer. Its end is a writer gone
        // (the kernel says POLLHUP); a FIFO opened before its first writer
        // came reads 0 too, without it, and waits for one.
        struct pollfd pf{handle_, POLLIN, 0};
        if (::poll(&pf, 1, 0) == 1 && (pf.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return DataRead::END;
        return DataRead::LATER;
    }
}

void DataSource::rewind() { std::rewind(f_); } // clears end-of-file and error states
