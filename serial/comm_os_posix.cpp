// The comm layer's primitives on POSIX termios. See comm_os.h.
//
// A device is opened non-blocking, with O_NOCTTY, under an flock and in
// TIOCEXCL mode, so that neither a program that locks (picocom, tio,
// minicom) nor one that does not can share it with us; then it is made a raw
// byte channel. Writes never block: a full device takes 0 bytes.
#include "serial/comm_os.h"
#include "serial/comm.h" // parity and stop-bit values

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

struct OsPort {
    int fd = -1;
    struct termios original{}; // as this device had it: put back by OS_CLOSE
};

namespace {

// Raw byte channel: every flag that could add, drop or interpret a byte is
// named here and switched off; hardware flow control is left as the port has it.
void make_raw(struct termios& t) {
    // input: no break/parity marking, no CR/NL translation, no stripping
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC);
    // XON/XOFF is a terminal line default here, not a port choice: a stray
    // 0x13 from the listener must not freeze the stream.
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // output: no post-processing at all, so a line feed leaves as 0x0A alone
    t.c_oflag &= ~OPOST;
    t.c_oflag &= ~(ONLCR | OCRNL | ONOCR | ONLRET | OFILL | OLCUC);
    // local: no echo, no canonical input, no signal characters
    t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    // control: ignore modem status lines (CLOCAL), receiver on (CREAD).
    // HUPCL off: an exit that does not close the port (the console's stop)
    // must not drop DTR and reset or hang up the receiver; CloseComm puts the
    // port's own HUPCL back with the rest of its settings.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~HUPCL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

// The process holding an flock on the device, from /proc/locks; 0 when not found.
int flock_holder(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return 0;
    FILE* f = std::fopen("/proc/locks", "r");
    if (f == nullptr) return 0;
    char line[256];
    int pid = 0;
    while (pid == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        int p = 0;
        unsigned ma = 0, mi = 0;
        unsigned long ino = 0;
        char kind[16];
        if (std::sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &p, &ma, &mi, &ino) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && ino == st.st_ino && makedev(ma, mi) == st.st_dev)
            pid = p;
    }
    std::fclose(f);
    return pid;
}

// The master side of a pseudo-terminal (/dev/ptmx hands out a new one).
bool is_pty_master(int fd) {
    unsigned n = 0;
    if (::ioctl(fd, TIOCGPTN, &n) == 0) return true;
    struct stat st{};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 2; // legacy BSD masters
}

// Whether the tty is some session's controlling terminal. TIOCGSID answers
// on a pty slave only for its own session, so every process's controlling
// terminal (field 7 of /proc/PID/stat) is looked at too.
bool controls_a_session(int fd) {
    pid_t sid = 0;
    if (::ioctl(fd, TIOCGSID, &sid) == 0 && sid > 0) return true;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (!found) {
        struct dirent* e = ::readdir(proc);
        if (e == nullptr) break;
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        char path[300], line[512];
        std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        FILE* f = std::fopen(path, "r");
        if (f == nullptr) continue;
        size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        line[n] = '\0';
        const char* after = std::strrchr(line, ')'); // the name may hold anything but ends there
        unsigned long long tty = 0;
        if (after != nullptr && std::sscanf(after + 1, " %*c %*d %*d %*d %llu", &tty) == 1 && tty != 0) {
            unsigned ma = unsigned((tty >> 8) & 0xfff), mi = unsigned((tty & 0xff) | ((tty >> 12) & 0xfff00));
            found = makedev(ma, mi) == st.st_rdev;
        }
    }
    ::closedir(proc);
    return found;
}

void release(int fd) {
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

speed_t speed_of(uint32_t baud) {
    switch (baud) {
    case 50: return B50;         case 75: return B75;       case 110: return B110;
    case 134: return B134;       case 150: return B150;     case 200: return B200;
    case 300: return B300;       case 600: return B600;     case 1200: return B1200;
    case 1800: return B1800;     case 2400: return B2400;   case 4800: return B4800;
    case 9600: return B9600;     case 19200: return B19200; case 38400: return B38400;
    case 57600: return B57600;   case 115200: return B115200;
    case 230400: return B230400; case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
    }
}

uint32_t baud_of(speed_t s) {
    static const uint32_t bauds[] = {50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400,
                                     4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800,
                                     921600};
    for (uint32_t b : bauds)
        if (speed_of(b) == s) return b;
    return 0;
}

void dcb_from_termios(const struct termios& t, OsLine& d) {
    d.baud = baud_of(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5: d.bits = 5; break;
    case CS6: d.bits = 6; break;
    case CS7: d.bits = 7; break;
    default: d.bits = 8; break;
    }
    if (!(t.c_cflag & PARENB)) d.parity = NOPARITY;
    else if (t.c_cflag & CMSPAR) d.parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else d.parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    if (t.c_cflag & CSTOPB) d.stop = (d.bits == 5) ? ONE5STOPBITS : TWOSTOPBITS;
    else d.stop = ONESTOPBIT;
    d.cts_flow = d.rts_flow = (t.c_cflag & CRTSCTS) != 0;
    d.out_x = (t.c_iflag & IXON) != 0;
    d.in_x = (t.c_iflag & IXOFF) != 0;
}

// Writes the line's settings into t. False when one cannot be expressed.
bool termios_from_dcb(const OsLine& d, struct termios& t) {
    speed_t s = speed_of(d.baud);
    if (s == B0) return false;
    tcflag_t size;
    switch (d.bits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return false;
    }
    tcflag_t c = t.c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    c |= size;
    switch (d.parity) {
    case NOPARITY: break;
    case ODDPARITY: c |= PARENB | PARODD; break;
    case EVENPARITY: c |= PARENB; break;
    case MARKPARITY: c |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: c |= PARENB | CMSPAR; break;
    default: return false;
    }
    switch (d.stop) {
    case ONESTOPBIT: break;
    case ONE5STOPBITS: if (d.bits != 5) return false; c |= CSTOPB; break; // 1.5 only exists with 5 bits
    case TWOSTOPBITS: if (d.bits == 5) return false; c |= CSTOPB; break;
    default: return false;
    }
    if (d.cts_flow || d.rts_flow) c |= CRTSCTS;
    t.c_cflag = c;
    t.c_iflag &= ~(IXON | IXOFF);
    if (d.out_x) t.c_iflag |= IXON;
    if (d.in_x) t.c_iflag |= IXOFF;
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    return true;
}

// The line settings that must read back as asked after tcsetattr.
bool same_line(const struct termios& a, const struct termios& b) {
    const tcflag_t mask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    return cfgetospeed(&a) == cfgetospeed(&b) && (a.c_cflag & mask) == (b.c_cflag & mask) &&
           (a.c_iflag & (IXON | IXOFF)) == (b.c_iflag & (IXON | IXOFF));
}

} // namespace

std::string OS_DEVICE_PATH(int n, const char* mapped) {
    if (mapped != nullptr) return mapped;
    return "/dev/ttyS" + std::to_string(n - 1);
}

bool OS_LOOK(const std::string& path, OsName* name) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    name->is_link = S_ISLNK(st.st_mode);
    name->owner = uint32_t(st.st_uid);
    // /dev/pts/N itself, not a link to it: N is reused by the next terminal.
    const char* s = path.c_str();
    bool pts = !name->is_link && std::strncmp(s, "/dev/pts/", 9) == 0 && s[9] != '\0';
    for (const char* c = s + 9; pts && *c != '\0'; ++c) pts = *c >= '0' && *c <= '9';
    name->reused_name = pts;
    return true;
}

OsPort* OS_OPEN(const std::string& path, uint16_t, uint16_t, CommCause* cause, int* err, int* holder) {
    *cause = CommCause::OS_ERROR;
    *err = 0;
    *holder = 0;
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        if (errno == EBUSY) *cause = CommCause::HELD_EXCLUSIVE; // TIOCEXCL of another program
        return nullptr;
    }
    // Keep clear of 0..2 even when the process was started with them closed.
    if (fd <= 2) {
        int hi = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        *err = errno;
        ::close(fd);
        if (hi < 0) return nullptr;
        fd = hi;
    }
    auto fail = [&](CommCause c, int e) -> OsPort* {
        *cause = c;
        *err = e;
        ::close(fd);
        return nullptr;
    };
    struct termios t{};
    if (::tcgetattr(fd, &t) != 0) return fail(CommCause::NOT_A_TTY, errno);
    if (is_pty_master(fd)) return fail(CommCause::PTY_MASTER, 0);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        if (e == EWOULDBLOCK) *holder = flock_holder(fd);
        return fail(e == EWOULDBLOCK ? CommCause::HELD_LOCK : CommCause::OS_ERROR, e);
    }
    if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) {
        int e = errno;
        ::flock(fd, LOCK_UN);
        return fail(CommCause::OS_ERROR, e);
    }
    OsPort* p = new OsPort;
    p->fd = fd;
    p->original = t;
    make_raw(t);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        int e = errno;
        release(fd);
        delete p;
        *cause = CommCause::SETTINGS;
        *err = e;
        return nullptr;
    }
    return p;
}

bool OS_GET_LINE(OsPort* p, OsLine* line, int* err) {
    struct termios t{};
    if (::tcgetattr(p->fd, &t) != 0) {
        *err = errno;
        return false;
    }
    dcb_from_termios(t, *line);
    return true;
}

bool OS_SET_LINE(OsPort* p, const OsLine& line, int* err) {
    struct termios t{};
    if (::tcgetattr(p->fd, &t) != 0) {
        *err = errno;
        return false;
    }
    *err = EINVAL;
    if (!termios_from_dcb(line, t)) return false;
    if (::tcsetattr(p->fd, TCSANOW, &t) != 0) {
        *err = errno;
        return false;
    }
    // tcsetattr succeeds when any part took: read back that all of it did.
    struct termios back{};
    if (::tcgetattr(p->fd, &back) != 0) {
        *err = errno;
        return false;
    }
    *err = EINVAL;
    return same_line(t, back);
}

bool OS_QUEUED(OsPort* p, uint32_t* n, int* err) {
    int q = 0;
    if (::ioctl(p->fd, TIOCOUTQ, &q) != 0) {
        *err = errno;
        return false;
    }
    *n = q < 0 ? 0 : uint32_t(q);
    return true;
}

long OS_WRITE(OsPort* p, const unsigned char* bytes, size_t n, int* err) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(p->fd, bytes + done, n - done);
        if (w > 0) { done += size_t(w); continue; }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break; // full: never block
        if (done > 0) break; // the error shows at the next call
        *err = w < 0 ? errno : EIO;
        return -1;
    }
    return long(done);
}

bool OS_CONTROLS_SESSION(OsPort* p) { return controls_a_session(p->fd); }

void OS_PURGE(OsPort* p) { ::tcflush(p->fd, TCOFLUSH); }

void OS_CLOSE(OsPort* p) {
    ::tcsetattr(p->fd, TCSANOW, &p->original);
    release(p->fd);
    delete p;
}

bool OS_GONE(int e) { return e == EIO || e == ENODEV || e == ENXIO || e == EBADF || e == ENOTTY; }

void OS_REASON(int err, char* text, size_t size) {
    if (size == 0) return;
    std::snprintf(text, size, "%s", std::strerror(err));
}

uint32_t OS_NOW_MS() {
    using namespace std::chrono;
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void OS_SLEEP_MS(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
