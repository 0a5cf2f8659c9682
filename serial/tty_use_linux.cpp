// Whose terminal a device is, on Linux. See tty_use_linux.h.
//
// Our own terminal is told without /proc: the device of stdin, stdout or
// stderr, or the one /dev/tty stands for. Another session's is found in
// /proc: every process names its controlling terminal (field 7 of
// /proc/PID/stat) and its session (field 6). Where /proc shows other users'
// processes only in part (hidepid) or not at all, the answer is HIDDEN:
// a terminal we cannot see is not taken for a free one.
#include "serial/tty_use_linux.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// A device number as the kernel writes it in /proc/PID/stat and TIOCGDEV gives it.
unsigned encoded(dev_t d) {
    unsigned ma = major(d), mi = minor(d);
    return (mi & 0xffu) | (ma << 8) | ((mi & ~0xffu) << 12);
}

// The tty behind fd: for /dev/tty and /dev/console the real one.
bool tty_of(int fd, unsigned* dev) {
    unsigned d = 0;
    if (::ioctl(fd, TIOCGDEV, &d) == 0) {
        *dev = d;
        return true;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    *dev = encoded(st.st_rdev);
    return true;
}

bool is_own_terminal(unsigned dev) {
    for (int fd = 0; fd <= 2; ++fd) {
        unsigned d = 0;
        if (::isatty(fd) && tty_of(fd, &d) && d == dev) return true;
    }
    int ctty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (ctty < 0) return false; // no controlling terminal
    unsigned d = 0;
    bool own = tty_of(ctty, &d) && d == dev;
    ::close(ctty);
    return own;
}

// Whether /proc is mounted to hide processes (hidepid=1/2, noaccess,
// invisible) from a user who is not root.
bool proc_hides() {
    if (::geteuid() == 0) return false;
    std::ifstream in("/proc/self/mountinfo");
    bool hides = false;
    // The last /proc listed is the one on top, the one we read.
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string id, parent, devno, root, point;
        f >> id >> parent >> devno >> root >> point;
        size_t dash = line.find(" - proc ");
        if (point != "/proc" || dash == std::string::npos) continue;
        size_t at = line.find("hidepid=", dash);
        std::string v = at == std::string::npos ? "0" : line.substr(at + 8, line.find_first_of(", ", at + 8) - at - 8);
        hides = v != "0" && v != "off";
    }
    return hides;
}

// Session and controlling terminal of one process, read relative to the
// open /proc (one open, one read and one close a process: the first open
// of a port looks at every process, before its first byte goes out);
// false when unreadable (*denied when for want of permission).
bool stat_of(int proc, const char* pid, int* session, unsigned* tty, std::string* comm, bool* denied) {
    char path[300], line[1024];
    std::snprintf(path, sizeof path, "%s/stat", pid);
    const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *denied = *denied || errno == EACCES || errno == EPERM;
        return false;
    }
    const ssize_t n = ::read(fd, line, sizeof line - 1); // the kernel makes the line whole in one read
    ::close(fd);
    if (n <= 0) return false;
    line[n] = '\0';
    const char* open = std::strchr(line, '(');
    const char* close = std::strrchr(line, ')'); // the name may hold anything but ends there
    if (open == nullptr || close == nullptr || close < open) return false;
    if (comm != nullptr) comm->assign(open + 1, size_t(close - open - 1));
    return std::sscanf(close + 1, " %*c %*d %*d %d %u", session, tty) == 2;
}

} // namespace

OsTtyUse LINUX_TTY_USE(int fd, int* sid, std::string* leader) {
    unsigned dev = 0;
    if (!tty_of(fd, &dev)) return OsTtyUse::FREE; // no terminal at all: OS_OPEN refuses those
    if (is_own_terminal(dev)) return OsTtyUse::OWN;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return OsTtyUse::HIDDEN;
    bool denied = false;
    int found = 0;
    for (struct dirent* e; found == 0 && (e = ::readdir(proc)) != nullptr;) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        int session = 0;
        unsigned tty = 0;
        if (stat_of(::dirfd(proc), e->d_name, &session, &tty, nullptr, &denied) && tty != 0 && tty == dev)
            found = session;
    }
    OsTtyUse use = OsTtyUse::SESSION;
    if (found == 0) use = denied || proc_hides() ? OsTtyUse::HIDDEN : OsTtyUse::FREE;
    else if (found == int(::getsid(0))) use = OsTtyUse::OWN;
    if (use == OsTtyUse::SESSION) {
        *sid = found;
        int s = 0;
        unsigned t = 0;
        bool ignored = false;
        leader->clear();
        stat_of(::dirfd(proc), std::to_string(found).c_str(), &s, &t, leader, &ignored);
    }
    ::closedir(proc);
    return use;
}
