// The comm layer on POSIX termios. See comm.h for the contract.
//
// A port slot remembers the device path, the settings the port had before we
// touched it (put back on close) and the settings we run it with. When the
// device disappears under us (the listener of a pseudo-terminal went away, a
// USB adapter was unplugged) the slot drops the dead descriptor and reopens
// the same path on the next query or write, re-applying our settings, so the
// caller's id stays valid across the outage.
#include "serial/comm.h"
#include "serial/comm_ports.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kMaxPorts = 8;

struct Port {
    bool used = false;
    int fd = -1;              // -1 while the device is gone
    std::string path;
    struct termios original{}; // as found at open: restored on close
    struct termios wanted{};   // what we run with: re-applied after a reopen
    uint16_t ctsTimeout = 0;
};

PortTable<Port, kMaxPorts> g_ports;

// "COMn" -> the path in the environment variable COMn, else /dev/ttyS<n-1>.
bool device_path(const char* name, std::string& path) {
    int n = COM_NUMBER(name);
    if (n == 0) return false;
    const char* mapped = std::getenv(name);
    if (mapped != nullptr && *mapped != '\0') {
        path = mapped;
    } else {
        path = "/dev/ttyS" + std::to_string(n - 1);
    }
    return true;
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
    // HUPCL off: an exit that does not close the port (the console's stop)
    // must not drop DTR and reset or hang up the receiver; CloseComm puts the
    // port's own HUPCL back with the rest of its settings.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~HUPCL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

// Opens path exclusively. Returns the descriptor, or -1 with errno set.
int open_exclusive(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // Keep clear of 0..2 even when the process was started with them closed.
    if (fd <= 2) {
        int hi = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        if (hi < 0) return -1;
        fd = hi;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        errno = (e == EWOULDBLOCK) ? EBUSY : e;
        return -1;
    }
    if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void release(int fd) {
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// The device went away: drop the dead descriptor so the lock is free and the
// path can be opened again when the device returns.
void lose(Port& p) {
    if (p.fd >= 0) {
        release(p.fd);
        p.fd = -1;
    }
}

// Tries to get a lost device back, with our settings. True when usable.
bool revive(Port& p) {
    if (p.fd >= 0) return true;
    int fd = open_exclusive(p.path);
    if (fd < 0) return false;
    struct termios now{}; // read only to see that the path is still a tty
    if (::tcgetattr(fd, &now) != 0 || ::tcsetattr(fd, TCSANOW, &p.wanted) != 0) {
        release(fd);
        return false;
    }
    p.fd = fd;
    return true;
}

bool gone_error(int e) { return e == EIO || e == ENODEV || e == ENXIO || e == EBADF || e == ENOTTY; }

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

void dcb_from_termios(const struct termios& t, DCB& d) {
    d.BaudRate = baud_of(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5: d.ByteSize = 5; break;
    case CS6: d.ByteSize = 6; break;
    case CS7: d.ByteSize = 7; break;
    default: d.ByteSize = 8; break;
    }
    if (!(t.c_cflag & PARENB)) d.Parity = NOPARITY;
    else if (t.c_cflag & CMSPAR) d.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else d.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    if (t.c_cflag & CSTOPB) d.StopBits = (d.ByteSize == 5) ? ONE5STOPBITS : TWOSTOPBITS;
    else d.StopBits = ONESTOPBIT;
    d.fOutxCtsFlow = d.fRtsflow = (t.c_cflag & CRTSCTS) != 0;
    d.fOutX = (t.c_iflag & IXON) != 0;
    d.fInX = (t.c_iflag & IXOFF) != 0;
}

// Writes the DCB's settings into t. False when one cannot be expressed.
bool termios_from_dcb(const DCB& d, struct termios& t) {
    speed_t s = speed_of(d.BaudRate);
    if (s == B0) return false;
    tcflag_t size;
    switch (d.ByteSize) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return false;
    }
    tcflag_t c = t.c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    c |= size;
    switch (d.Parity) {
    case NOPARITY: break;
    case ODDPARITY: c |= PARENB | PARODD; break;
    case EVENPARITY: c |= PARENB; break;
    case MARKPARITY: c |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: c |= PARENB | CMSPAR; break;
    default: return false;
    }
    switch (d.StopBits) {
    case ONESTOPBIT: break;
    case ONE5STOPBITS: if (d.ByteSize != 5) return false; c |= CSTOPB; break; // 1.5 only exists with 5 bits
    case TWOSTOPBITS: if (d.ByteSize == 5) return false; c |= CSTOPB; break;
    default: return false;
    }
    if (d.fOutxCtsFlow || d.fRtsflow) c |= CRTSCTS;
    t.c_cflag = c;
    t.c_iflag &= ~(IXON | IXOFF);
    if (d.fOutX) t.c_iflag |= IXON;
    if (d.fInX) t.c_iflag |= IXOFF;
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

int16_t OpenComm(const char* lpszDevControl, uint16_t, uint16_t) {
    std::string path;
    if (!device_path(lpszDevControl, path)) return IE_NOPEN;
    int16_t id = g_ports.free_id();
    if (id < 0) return IE_OPEN;

    int fd = open_exclusive(path);
    if (fd < 0) return errno == EBUSY ? IE_HARDWARE : IE_OPEN;
    struct termios t{};
    if (::tcgetattr(fd, &t) != 0) { // not a tty: no serial line to drive
        release(fd);
        return IE_OPEN;
    }
    Port& p = g_ports.ports[id];
    p.original = t;
    make_raw(t);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        release(fd);
        return IE_OPEN;
    }
    // Registered with the configure: CloseComm restores p.original.
    p.used = true;
    p.fd = fd;
    p.path = path;
    p.wanted = t;
    p.ctsTimeout = 0;
    return id;
}

int16_t GetCommState(int16_t idComDev, DCB* lpdcb) {
    Port* p = g_ports.of(idComDev);
    if (p == nullptr || lpdcb == nullptr) return IE_BADID;
    if (!revive(*p)) return IE_IO;
    struct termios t{};
    if (::tcgetattr(p->fd, &t) != 0) {
        if (gone_error(errno)) lose(*p);
        return IE_IO;
    }
    DCB d;
    d.Id = idComDev;
    d.CtsTimeout = p->ctsTimeout;
    dcb_from_termios(t, d);
    *lpdcb = d;
    return 0;
}

int16_t SetCommState(const DCB* lpdcb) {
    if (lpdcb == nullptr) return IE_BADID;
    Port* p = g_ports.of(lpdcb->Id);
    if (p == nullptr) return IE_BADID;
    if (!revive(*p)) return IE_IO;
    struct termios t{};
    if (::tcgetattr(p->fd, &t) != 0) return IE_IO;
    if (!termios_from_dcb(*lpdcb, t)) return speed_of(lpdcb->BaudRate) == B0 ? IE_BAUDRATE : IE_BYTESIZE;
    if (::tcsetattr(p->fd, TCSANOW, &t) != 0) return IE_DEFAULT;
    // tcsetattr succeeds when any part took: read back that all of it did.
    struct termios back{};
    if (::tcgetattr(p->fd, &back) != 0 || !same_line(t, back)) return IE_DEFAULT;
    p->wanted = back;
    p->ctsTimeout = lpdcb->CtsTimeout;
    return 0;
}

int16_t GetCommError(int16_t idComDev, COMSTAT* lpStat) {
    COMSTAT empty;
    if (lpStat != nullptr) *lpStat = empty;
    Port* p = g_ports.of(idComDev);
    if (p == nullptr) return IE_BADID;
    if (!revive(*p)) return IE_IO;
    int out = 0, in = 0;
    if (::ioctl(p->fd, TIOCOUTQ, &out) != 0) {
        if (gone_error(errno)) lose(*p);
        return IE_IO;
    }
    if (::ioctl(p->fd, FIONREAD, &in) != 0) in = 0;
    if (lpStat != nullptr) {
        lpStat->cbOutQue = uint16_t(out < 0 ? 0 : (out > 0xFFFF ? 0xFFFF : out));
        lpStat->cbInQue = uint16_t(in < 0 ? 0 : (in > 0xFFFF ? 0xFFFF : in));
    }
    return 0;
}

int16_t WriteComm(int16_t idComDev, const void* lpvBuf, int16_t cbWrite) {
    Port* p = g_ports.of(idComDev);
    if (p == nullptr) return IE_BADID;
    if (cbWrite < 0 || (cbWrite > 0 && lpvBuf == nullptr)) return IE_IO;
    if (!revive(*p)) return IE_IO;
    const unsigned char* b = static_cast<const unsigned char*>(lpvBuf);
    int16_t done = 0;
    while (done < cbWrite) {
        ssize_t n = ::write(p->fd, b + done, size_t(cbWrite - done));
        if (n > 0) { done = int16_t(done + n); continue; }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break; // full: never block
        if (n < 0 && gone_error(errno)) lose(*p);
        if (done == 0) return IE_IO;
        break;
    }
    return done;
}

int16_t CloseComm(int16_t idComDev) {
    Port* p = g_ports.of(idComDev);
    if (p == nullptr) return IE_BADID;
    if (p->fd >= 0) {
        int fd = p->fd;
        bool drained = DRAIN_BOUNDED([fd](uint32_t* n) {
            int q = 0;
            if (::ioctl(fd, TIOCOUTQ, &q) != 0) return false;
            *n = q < 0 ? 0 : uint32_t(q);
            return true;
        });
        if (!drained) ::tcflush(fd, TCOFLUSH); // what a held line still holds is dropped
        ::tcsetattr(p->fd, TCSANOW, &p->original);
        release(p->fd);
    }
    *p = Port();
    return 0;
}
