// The comm layer's primitives on Linux termios. See comm_os.h.
//
// A device is opened non-blocking, with O_NOCTTY, following links one at a
// time: each link's owner and target are read through one descriptor of
// that very link, and the device at the end is opened by its last name with
// O_NOFOLLOW, so that a link swapped meanwhile cannot slip another device in
// under facts that were true of the first. Claimed, it is held under an
// flock and in TIOCEXCL mode, so that neither a program that locks (picocom,
// tio, minicom) nor one that does not can share it with us, and made a raw
// byte channel. Writes never block: a full device takes 0 bytes. Whose
// terminal a device is, is told in tty_use_linux.cpp.
#include "serial/comm_os.h"
#include "serial/tty_speed_linux.h"
#include "serial/comm.h" // parity and stop-bit values
#include "serial/tty_use_linux.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

struct OsPort {
    int fd = -1;
    bool claimed = false;
    bool counts_queue = true;  // false for a pty slave: see os_queued
    struct termios original{}; // as this device had it: put back by os_close
};

namespace {

constexpr int kMaxHops = 16; // links followed before giving up, as the kernel's own limit

// Exclusive mode off and the lock given back: what another program would
// trip over. Only system calls, so a signal handler may call it.
void let_go(int fd) {
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
}

// The same for a stop. A line's queue is dropped first: the exit's last
// close of a UART waits until it has left (30 s at most, the kernel's
// closing_wait), and 64 KiB at 4800 baud take 136 s. A pty's buffer is the
// listener's and stays.
void let_go_at_stop(int fd, bool line) {
    if (line) ::tcflush(fd, TCOFLUSH);
    let_go(fd);
}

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
    // HUPCL off: an exit that does not close the port (a stop) must not
    // drop DTR and reset or hang up the receiver; CloseComm puts the port's
    // own HUPCL back with the rest of its settings.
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

// The slave side of a pseudo-terminal (UNIX98 majors 136 to 143), by the
// number of the tty itself.
bool is_pty_slave(int fd) {
    unsigned d = 0;
    if (::ioctl(fd, TIOCGDEV, &d) != 0) return false;
    const unsigned ma = (d >> 8) & 0xfffu; // the kernel's encoding of a device number
    return ma >= 136 && ma <= 143;
}

// /dev/pts/N itself: N is reused by the next terminal.
bool bare_pts(const std::string& path) {
    const char* s = path.c_str();
    bool pts = std::strncmp(s, "/dev/pts/", 9) == 0 && s[9] != '\0';
    for (const char* c = s + 9; pts && *c != '\0'; ++c) pts = *c >= '0' && *c <= '9';
    return pts;
}

// The owners of the links followed so far, with one more.
uint32_t with_owner(uint32_t so_far, uint32_t owner) {
    if (owner == 0 || so_far == owner) return so_far;
    return so_far == 0 ? owner : kOsMixedOwners;
}

// Splits "a/b/c" into "a/b" and "c" ("/c" into "/" and "c", "c" into "." and "c").
void split(const std::string& path, std::string* dir, std::string* leaf) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *leaf = path;
    } else {
        *dir = slash == 0 ? "/" : path.substr(0, slash);
        *leaf = path.substr(slash + 1);
    }
    if (leaf->empty()) *leaf = ".";
}

// The target of the link at leaf in dir, read through one descriptor of
// that link, with its owner: 1 when read, 0 when leaf is no link (any
// more), -1 on error.
int read_link(int dir, const std::string& leaf, std::string* target, uint32_t* owner, int* err) {
    int l = ::openat(dir, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (l < 0) {
        *err = errno;
        return -1;
    }
    struct stat st{};
    char buf[PATH_MAX];
    int got = 0;
    if (::fstat(l, &st) != 0) {
        *err = errno;
        got = -1;
    } else if (S_ISLNK(st.st_mode)) {
        ssize_t n = ::readlinkat(l, "", buf, sizeof buf - 1);
        *err = errno;
        got = n < 0 ? -1 : 1;
        if (n >= 0) buf[n] = '\0';
    }
    ::close(l);
    if (got > 0) {
        *target = buf;
        *owner = uint32_t(st.st_uid);
    }
    return got;
}

enum class Leaf : uint8_t { DEVICE, LINK, FAILED };

// Opens leaf in dir: the device itself (*fd), or the target of the link
// found there (*target, *owner). A name that changes between the two looks
// is looked at again.
Leaf open_leaf(int dir, const std::string& leaf, int* fd, std::string* target, uint32_t* owner, int* err) {
    for (int tries = 0; tries < kMaxHops; ++tries) {
        *fd = ::openat(dir, leaf.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (*fd >= 0) return Leaf::DEVICE;
        if (errno != ELOOP) {
            *err = errno;
            return Leaf::FAILED;
        }
        int got = read_link(dir, leaf, target, owner, err);
        if (got != 0) return got > 0 ? Leaf::LINK : Leaf::FAILED;
    }
    *err = ELOOP;
    return Leaf::FAILED;
}

// Opens path for reading and writing, following its links as the header
// says; the device's descriptor, or -1 with *err.
int open_following(const std::string& path, OsName* how, int* err) {
    std::string cur = path, dir, leaf, target;
    int base = AT_FDCWD, fd = -1;
    *err = ELOOP;
    for (int hop = 0; hop < kMaxHops; ++hop) {
        split(cur, &dir, &leaf);
        int d = ::openat(base, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        int e = errno;
        if (base != AT_FDCWD) ::close(base);
        base = d < 0 ? AT_FDCWD : d;
        if (d < 0) {
            *err = e;
            break;
        }
        uint32_t owner = 0;
        Leaf kind = open_leaf(d, leaf, &fd, &target, &owner, err);
        if (kind != Leaf::LINK) break;
        how->owner = how->is_link ? with_owner(how->owner, owner) : owner;
        how->is_link = true;
        cur = target; // a relative target is taken from the link's own directory
    }
    if (base != AT_FDCWD) ::close(base);
    return fd;
}

// Keeps the descriptor clear of 0..2 even when the process was started
// with them closed; -1 with *err when that fails.
int above_stdio(int fd, int* err) {
    if (fd > 2) return fd;
    int hi = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    *err = errno;
    ::close(fd);
    return hi;
}

void line_from_termios(const struct termios& t, OsLine& d) {
    d.baud = tty_baud(cfgetospeed(&t));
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

// Writes the line's speed, data bits, parity and stop bits into t, and
// its flow control when with_flow. False when one cannot be expressed.
bool line_into(const OsLine& d, struct termios& t, bool with_flow) {
    speed_t s = tty_speed(d.baud);
    if (s == B0) return false;
    tcflag_t size;
    switch (d.bits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return false;
    }
    tcflag_t c = t.c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | (with_flow ? CRTSCTS : 0));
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
    if (with_flow && (d.cts_flow || d.rts_flow)) c |= CRTSCTS;
    t.c_cflag = c;
    if (with_flow) {
        t.c_iflag &= ~(IXON | IXOFF);
        if (d.out_x) t.c_iflag |= IXON;
        if (d.in_x) t.c_iflag |= IXOFF;
    }
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    return true;
}

bool termios_from_line(const OsLine& d, struct termios& t) { return line_into(d, t, true); }
bool numbers_into(const OsLine& d, struct termios& t) { return line_into(d, t, false); }

// The line settings that must read back as asked after tcsetattr.
bool same_line(const struct termios& a, const struct termios& b) {
    const tcflag_t mask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    return cfgetospeed(&a) == cfgetospeed(&b) && (a.c_cflag & mask) == (b.c_cflag & mask) &&
           (a.c_iflag & (IXON | IXOFF)) == (b.c_iflag & (IXON | IXOFF));
}

} // namespace

std::string os_device_path(int n, const char* mapped) {
    if (mapped != nullptr) return mapped;
    return "/dev/ttyS" + std::to_string(n - 1);
}

std::string os_named_path(const std::string& name) {
    // COM1..COM9 are the only COM names here; COM0 or COM12 is a slip, not a file.
    bool com = name.size() > 3 && name.compare(0, 3, "COM") == 0 &&
               name.find_first_not_of("0123456789", 3) == std::string::npos;
    return com ? "" : name;
}

uint32_t os_user() { return uint32_t(::geteuid()); }

OsPort* os_open(const std::string& path, OsName* how, CommCause* cause, int* err) {
    *how = OsName();
    how->reused_name = bare_pts(path);
    *cause = CommCause::OS_ERROR;
    *err = 0;
    int fd = open_following(path, how, err);
    if (fd < 0) {
        if (*err == EBUSY) *cause = CommCause::HELD_EXCLUSIVE; // TIOCEXCL of another program
        return nullptr;
    }
    fd = above_stdio(fd, err);
    if (fd < 0) return nullptr;
    struct termios t{};
    *cause = ::tcgetattr(fd, &t) != 0 ? CommCause::NOT_A_TTY : is_pty_master(fd) ? CommCause::PTY_MASTER
                                                                                  : CommCause::NONE;
    if (*cause != CommCause::NONE) {
        *err = *cause == CommCause::NOT_A_TTY ? errno : 0;
        ::close(fd);
        return nullptr;
    }
    OsPort* p = new OsPort;
    p->fd = fd;
    p->original = t;
    p->counts_queue = !is_pty_slave(fd);
    return p;
}

bool os_claim(OsPort* p, const OsLine* line, OsLineTook* took, CommCause* cause, int* err, int* holder) {
    *took = OsLineTook();
    *cause = CommCause::OS_ERROR;
    *holder = 0;
    if (::flock(p->fd, LOCK_EX | LOCK_NB) != 0) {
        *err = errno;
        if (*err == EWOULDBLOCK) {
            *cause = CommCause::HELD_LOCK;
            *holder = flock_holder(p->fd);
        }
        return false;
    }
    if (::ioctl(p->fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) {
        *err = errno;
        ::flock(p->fd, LOCK_UN);
        return false;
    }
    // The settings os_open read are the device's: one read, one setting.
    struct termios raw = p->original;
    make_raw(raw);
    struct termios t = raw;
    if (line != nullptr && !numbers_into(*line, t)) {
        *took = OsLineTook{false, false, EINVAL};
        line = nullptr;
    }
    if (::tcsetattr(p->fd, TCSANOW, &t) != 0) {
        // A line the device refuses still leaves it raw, as it was asked
        // before; only a raw mode it refuses fails the claim.
        const int line_err = errno;
        if (line == nullptr || ::tcsetattr(p->fd, TCSANOW, &raw) != 0) {
            *cause = CommCause::SETTINGS;
            *err = errno;
            let_go(p->fd);
            return false;
        }
        *took = OsLineTook{false, false, line_err};
        line = nullptr;
    }
    p->claimed = true;
    if (line != nullptr) {
        // tcsetattr succeeds when any part took (a pty keeps 8 bits and no
        // parity whatever is asked): read back that all of it did.
        struct termios back{};
        if (::tcgetattr(p->fd, &back) != 0) *took = OsLineTook{false, false, errno};
        else if (!same_line(t, back)) *took = OsLineTook{false, false, EINVAL};
    }
    return true;
}

bool os_get_line(OsPort* p, OsLine* line, int* err) {
    struct termios t{};
    if (::tcgetattr(p->fd, &t) != 0) {
        *err = errno;
        return false;
    }
    line_from_termios(t, *line);
    return true;
}

bool os_set_line(OsPort* p, const OsLine& line, int* err) {
    struct termios t{};
    if (::tcgetattr(p->fd, &t) != 0) {
        *err = errno;
        return false;
    }
    *err = EINVAL;
    if (!termios_from_line(line, t)) return false;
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

// A pty keeps no count of what its reader has not read yet: TIOCOUTQ there
// always says 0, so it is not asked (a block costs one system call less).
// What a pty does not take at once stays in the layer and counts there.
bool os_queued(OsPort* p, uint32_t* n, int* err) {
    if (!p->counts_queue) {
        *n = 0;
        return true;
    }
    int q = 0;
    if (::ioctl(p->fd, TIOCOUTQ, &q) != 0) {
        *err = errno;
        return false;
    }
    *n = q < 0 ? 0 : uint32_t(q);
    return true;
}

long os_write(OsPort* p, const unsigned char* bytes, size_t n, int* err) {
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

OsTtyUse os_tty_use(OsPort* p, int* sid, std::string* leader) { return linux_tty_use(p->fd, sid, leader); }

bool os_room_handle(OsPort* p, WaitHandle* h, unsigned* what) {
    *h = p->fd;
    *what = WAIT_OUT;
    return true;
}

void os_purge(OsPort* p) { ::tcflush(p->fd, TCOFLUSH); }

void os_release(OsPort* p) {
    if (p->claimed) let_go_at_stop(p->fd, p->counts_queue);
}

void os_close(OsPort* p) {
    if (p->claimed) {
        ::tcsetattr(p->fd, TCSANOW, &p->original);
        let_go(p->fd);
    }
    ::close(p->fd);
    delete p;
}

bool os_gone(int e) { return e == EIO || e == ENODEV || e == ENXIO || e == EBADF || e == ENOTTY; }

bool os_missing(int e) { return e == ENOENT || e == ENODEV || e == ENXIO; }

bool os_denied(int e) { return e == EACCES || e == EPERM; }

bool os_baud_supported(uint32_t baud) { return tty_speed(baud) != B0; }

void os_reason(int err, char* text, size_t size) {
    if (size == 0) return;
    std::snprintf(text, size, "%s", std::strerror(err));
}

uint32_t os_now_ms() {
    using namespace std::chrono;
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

