// Opening the data file on POSIX. See datafile.h.
#include "app/datafile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE* OPEN_DATA(const char* name) {
    // O_NONBLOCK: a FIFO must not hold the program before its console and
    // port are up; for regular files it changes nothing.
    int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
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
