// Whose terminal a device is, on Linux. See tty_use_linux.h.
//
// Our own terminal is told without /proc: the device of stdin, stdout or
// stderr, or the one /dev/tty stands for. Whether another session has it,
// the kernel says (kernel_says): the cost is one short-lived child, however
// many processes run, and it sees sessions /proc hides (hidepid, other pid
// namespaces). Which session it is, for the report, is then found in /proc:
// every process names its controlling terminal (field 7 of /proc/PID/stat)
// and its session (field 6). Where the kernel cannot be asked, /proc alone
// decides; where it shows other users' processes only in part (hidepid) or
// not at all, a device only we (and root) may open is still ours to judge,
// as no other user's process could have opened it: it is taken when every
// process of ours that /proc lists could be read. Anything else is HIDDEN:
// a terminal we cannot see is not taken for a free one.
#include "serial/tty_use_linux.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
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

enum class Kernel : uint8_t { FREE, TAKEN, CANNOT_TELL };

// Whether any session has the tty as its controlling terminal, from the
// kernel itself: a child in a session of its own asks to make it its own
// controlling terminal without taking it from anyone (TIOCSCTTY with 0,
// also as root). EPERM: a session has it. Success: none has; the child
// gives it up at once (TIOCNOTTY), as the exit of a session leader that
// still had it would hang the line up. TIOCGSID cannot tell this: on a tty
// that is not the caller's own it says ENOTTY whether a session has it or not.
Kernel kernel_says(int fd) {
    const pid_t pid = ::fork();
    if (pid < 0) return Kernel::CANNOT_TELL;
    if (pid == 0) {
        // TIOCNOTTY sends SIGHUP and SIGCONT to the child's own group: kept
        // blocked, so that no handler inherited from us runs (one pokes our
        // wake-up pipe) and the exit drops them.
        sigset_t all;
        ::sigfillset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        if (::setsid() < 0) ::_exit(2);
        if (::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(errno == EPERM ? 1 : 2);
        ::ioctl(fd, TIOCNOTTY);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return Kernel::CANNOT_TELL;
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return Kernel::CANNOT_TELL;
    return WEXITSTATUS(status) == 0 ? Kernel::FREE : Kernel::TAKEN;
}

// Only we, and root, may open the device: no other user's process can have
// made it its terminal.
bool only_ours(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The session whose controlling terminal dev is, by /proc; 0 when no
// process shows it. *unreadable: a process was listed but could not be
// read; *ours_unreadable: one of ours.
int session_by_proc(DIR* proc, unsigned dev, bool* unreadable, bool* ours_unreadable) {
    int found = 0;
    for (struct dirent* e; found == 0 && (e = ::readdir(proc)) != nullptr;) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        int session = 0;
        unsigned tty = 0;
        bool denied = false;
        if (stat_of(::dirfd(proc), e->d_name, &session, &tty, nullptr, &denied) && tty != 0 && tty == dev)
            found = session;
        if (!denied) continue;
        *unreadable = true;
        struct stat st{};
        if (::fstatat(::dirfd(proc), e->d_name, &st, 0) == 0 && st.st_uid == ::geteuid()) *ours_unreadable = true;
    }
    return found;
}

// The session leader's command name, by /proc; "" when it cannot be read.
std::string leader_of(DIR* proc, int session) {
    int s = 0;
    unsigned t = 0;
    bool ignored = false;
    std::string leader;
    stat_of(::dirfd(proc), std::to_string(session).c_str(), &s, &t, &leader, &ignored);
    return leader;
}

// Our own terminal by its device, before anything else is asked.
bool own_or_none(int fd, unsigned* dev, OsTtyUse* use) {
    if (!tty_of(fd, dev)) {
        *use = OsTtyUse::FREE; // no terminal at all: os_open refuses those
        return true;
    }
    if (!is_own_terminal(*dev)) return false;
    *use = OsTtyUse::OWN;
    return true;
}

} // namespace

OsTtyUse linux_tty_use(int fd, int* sid, std::string* leader) {
    unsigned dev = 0;
    OsTtyUse use = OsTtyUse::FREE;
    if (own_or_none(fd, &dev, &use)) return use;
    switch (kernel_says(fd)) {
    case Kernel::FREE: return OsTtyUse::FREE;
    case Kernel::CANNOT_TELL: return linux_tty_use_by_proc(fd, sid, leader);
    case Kernel::TAKEN: break;
    }
    // Some session has it: which one, /proc tells when it shows it.
    *sid = 0;
    leader->clear();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return OsTtyUse::SESSION;
    bool unreadable = false, ours_unreadable = false;
    *sid = session_by_proc(proc, dev, &unreadable, &ours_unreadable);
    if (*sid != 0 && *sid == int(::getsid(0))) use = OsTtyUse::OWN;
    else use = OsTtyUse::SESSION;
    if (use == OsTtyUse::SESSION && *sid != 0) *leader = leader_of(proc, *sid);
    ::closedir(proc);
    return use;
}

OsTtyUse linux_tty_use_by_proc(int fd, int* sid, std::string* leader) {
    unsigned dev = 0;
    OsTtyUse use = OsTtyUse::FREE;
    if (own_or_none(fd, &dev, &use)) return use;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return OsTtyUse::HIDDEN;
    bool unreadable = false, ours_unreadable = false;
    const int found = session_by_proc(proc, dev, &unreadable, &ours_unreadable);
    use = OsTtyUse::SESSION;
    if (found == 0 && !unreadable && !proc_hides()) use = OsTtyUse::FREE;
    else if (found == 0) use = only_ours(fd) && !ours_unreadable ? OsTtyUse::FREE : OsTtyUse::HIDDEN;
    else if (found == int(::getsid(0))) use = OsTtyUse::OWN;
    if (use == OsTtyUse::SESSION) {
        *sid = found;
        *leader = leader_of(proc, found);
    }
    ::closedir(proc);
    return use;
}
