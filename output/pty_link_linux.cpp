// The link to the program's own pseudo-terminal. See pty_link.h.
#include "output/pty_link.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kPathMax = 4096;
constexpr size_t kNameMax = 256;

// The links the signal hook removes, in static storage (all a signal
// handler can reach), one mark a link (a run has up to 16 outputs), told
// apart by the directory's descriptor each link holds; armed only while
// it is whole.
struct Mark {
    int dir;
    char name[kNameMax];
    char target[kPathMax];
    PtyLink::Id id;
};
constexpr size_t kMarks = 16;
Mark g_sig[kMarks];
volatile sig_atomic_t g_sig_armed[kMarks] = {};

void disarm(int dir) {
    for (size_t i = 0; i < kMarks; ++i)
        if (g_sig_armed[i] && g_sig[i].dir == dir) g_sig_armed[i] = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void arm(int dir, const std::string& name, const std::string& target, const PtyLink::Id& id) {
    disarm(dir);
    size_t i = 0;
    while (i < kMarks && g_sig_armed[i]) ++i;
    if (i == kMarks) return; // more links than a run makes
    g_sig[i].dir = dir;
    std::memcpy(g_sig[i].name, name.c_str(), name.size() + 1);
    std::memcpy(g_sig[i].target, target.c_str(), target.size() + 1);
    g_sig[i].id = id;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_sig_armed[i] = 1;
}

PtyLink::Id id_of(const struct stat& st) {
    return {uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_ctim.tv_sec), int64_t(st.st_ctim.tv_nsec)};
}

// What name in dir is, its status and, for a symbolic link, its target,
// both of one inode, read through a descriptor of that very file; false
// when nothing is there (errno) or the target does not fit buf. n is the
// target's length, 0 for a file that is no link. Async-signal-safe.
bool read_at(int dir, const char* name, struct stat* st, char* buf, size_t size, size_t* n) {
    const int fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fstat(fd, st) == 0;
    *n = 0;
    if (ok && S_ISLNK(st->st_mode)) {
        ssize_t got = ::readlinkat(fd, "", buf, size);
        ok = got >= 0 && size_t(got) < size;
        if (ok) *n = size_t(got);
        else if (got >= 0) errno = ENAMETOOLONG;
    }
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

// Whether name in dir is still the link made as id to target.
// Async-signal-safe.
bool still_ours(int dir, const char* name, const char* target, const PtyLink::Id& id) {
    struct stat st{};
    char buf[kPathMax];
    size_t n = 0;
    if (!read_at(dir, name, &st, buf, sizeof buf, &n) || !S_ISLNK(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    const PtyLink::Id now = id_of(st);
    if (now.dev != id.dev || now.ino != id.ino) return false;
    if (id.ctime_s >= 0 && (now.ctime_s != id.ctime_s || now.ctime_ns != id.ctime_ns)) return false;
    size_t i = 0;
    while (i < n && target[i] == buf[i]) ++i;
    return i == n && target[i] == '\0';
}

// Async-signal-safe.
void unlink_if_ours(int dir, const char* name, const char* target, const PtyLink::Id& id) {
    if (still_ours(dir, name, target, id)) ::unlinkat(dir, name, 0);
}

// /dev/pts/N: what a run of ours links to.
bool is_pts_name(const std::string& s) {
    const std::string prefix = "/dev/pts/";
    if (s.compare(0, prefix.size(), prefix) != 0 || s.size() == prefix.size()) return false;
    return s.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// The link's directory as written and its name in it. The directory's
// trailing "/" and "/." are dropped, so that its own last component is the
// one opened without following; a directory that ends in ".." after a name
// that could be a link cannot be opened so, and is refused.
bool split(const std::string& link, std::string* dir, std::string* name, std::string* why) {
    if (link.empty()) {
        *why = "is not a path";
        return false;
    }
    const size_t slash = link.rfind('/');
    *name = slash == std::string::npos ? link : link.substr(slash + 1);
    if (name->empty()) {
        *why = "ends in /, which names a directory";
        return false;
    }
    if (slash == std::string::npos) {
        *dir = ".";
        return true;
    }
    std::string d = link.substr(0, slash);
    for (;;) {
        while (!d.empty() && d.back() == '/') d.pop_back();
        if (d.size() >= 2 && d.compare(d.size() - 2, 2, "/.") == 0) d.resize(d.size() - 1);
        else break;
    }
    *dir = d.empty() ? "/" : d;
    const size_t last = d.rfind('/');
    if ((last == std::string::npos ? d : d.substr(last + 1)) == ".." &&
        d.find_first_not_of("./") != std::string::npos) {
        *why = "is in " + *dir + ", which ends in ..: name the directory itself";
        return false;
    }
    return true;
}

// The directory, opened as a place to act in (O_PATH), or -1 with *why.
int open_dir(const std::string& dir, std::string* why) {
    int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int err = errno;
    struct stat st{};
    if (err == ENOENT) *why = "is in a directory that does not exist (" + dir + ")";
    else if (err != ENOTDIR) *why = "cannot be made in " + dir + ": " + std::strerror(err);
    // A directory now was a symbolic link when it was opened.
    else if (::lstat(dir.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)))
        *why = "is in " + dir + ", which is a symbolic link: name the directory it leads to";
    else *why = "is in " + dir + ", which is not a directory";
    return -1;
}

const char* kind_of(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a link";
}

// What is at name in dir, for a link to ours (the pty just made, or "").
struct Found {
    enum Kind { FREE, OURS, REFUSED } kind;
    struct stat st; // when OURS
    std::string why; // when REFUSED
};

Found look(int dir, const std::string& name, const std::string& ours) {
    Found f{Found::REFUSED, {}, ""};
    char buf[kPathMax];
    size_t n = 0;
    if (!read_at(dir, name.c_str(), &f.st, buf, sizeof buf, &n)) {
        if (errno == ENOENT) f.kind = Found::FREE;
        else f.why = std::strerror(errno);
        return f;
    }
    if (!S_ISLNK(f.st.st_mode)) {
        f.why = std::string("exists already (") + kind_of(f.st.st_mode) + ")";
        return f;
    }
    const std::string target(buf, n);
    struct stat at{};
    if (f.st.st_uid != ::geteuid()) f.why = "exists already (another user's link, to " + target + ")";
    else if (!ours.empty() && target == ours) f.kind = Found::OURS; // the old number, ours again
    // Where the link leads, as it would be followed from its directory. A
    // /dev/pts/N node is there while someone has the pty open.
    else if (::fstatat(dir, target.c_str(), &at, 0) == 0) f.why = "exists already (a link to " + target + ")";
    else if (!is_pts_name(target)) f.why = "exists already (a link to " + target + ", not to a pseudo-terminal)";
    else f.kind = Found::OURS;
    return f;
}

bool random64(uint64_t* r) {
    for (;;) {
        ssize_t n = ::getrandom(r, sizeof *r, 0);
        if (n == ssize_t(sizeof *r)) return true;
        if (n >= 0 || errno != EINTR) return false;
    }
}

// A new link to target under a name no one can guess, in dir.
bool make_temp(int dir, const std::string& target, std::string* tmp, std::string* why) {
    for (int tries = 0; tries < 8; ++tries) {
        uint64_t r = 0;
        if (!random64(&r)) {
            *why = std::string("cannot draw a random name: ") + std::strerror(errno);
            return false;
        }
        char name[48];
        std::snprintf(name, sizeof name, ".nmea-replay.%016llx.link", static_cast<unsigned long long>(r));
        if (::symlinkat(target.c_str(), dir, name) == 0) {
            *tmp = name;
            return true;
        }
        if (errno != EEXIST) {
            *why = std::strerror(errno);
            return false;
        }
    }
    *why = "finds every temporary name taken";
    return false;
}

// Moves the link at tmp onto name, replacing only the program's own
// dangling link; a look and its act are tried again when the name changed
// in between.
bool put(int dir, const std::string& tmp, const std::string& name, const std::string& target, std::string* why) {
    const char* t = tmp.c_str();
    const char* n = name.c_str();
    for (int tries = 0; tries < 4; ++tries) {
        const Found f = look(dir, name, target);
        if (f.kind == Found::REFUSED) {
            *why = f.why;
            return false;
        }
        if (f.kind == Found::FREE) {
            if (::renameat2(dir, t, dir, n, RENAME_NOREPLACE) == 0) return true;
            if (errno == EINVAL) { // no NOREPLACE here: a link made at its name replaces nothing either
                if (::symlinkat(target.c_str(), dir, n) == 0) return true;
            }
            if (errno == EEXIST) continue;
            *why = std::strerror(errno);
            return false;
        }
        // Our own dangling link: exchanged, so that the name is never
        // empty, and removed only when it is the one looked at.
        if (::renameat2(dir, t, dir, n, RENAME_EXCHANGE) == 0) {
            struct stat old{};
            if (::fstatat(dir, t, &old, AT_SYMLINK_NOFOLLOW) == 0 && old.st_dev == f.st.st_dev &&
                old.st_ino == f.st.st_ino) {
                ::unlinkat(dir, t, 0);
                return true;
            }
            if (::renameat2(dir, t, dir, n, RENAME_EXCHANGE) != 0) break; // leave both as they are
            continue;
        }
        if (errno == ENOENT) continue;
        if (errno == EINVAL && ::renameat(dir, t, dir, n) == 0) return true; // no EXCHANGE here
        *why = std::strerror(errno);
        return false;
    }
    *why = "changed while the link was made";
    return false;
}

// Makes name in dir a link to target; *id tells it from others after.
bool make_in(int dir, const std::string& name, const std::string& target, PtyLink::Id* id, std::string* why) {
    // Refused before a temporary name is made, so that a refusal leaves
    // nothing behind, not even for a moment.
    const Found first = look(dir, name, target);
    if (first.kind == Found::REFUSED) {
        *why = first.why;
        return false;
    }
    std::string tmp;
    if (!make_temp(dir, target, &tmp, why)) return false;
    struct stat st{};
    if (::fstatat(dir, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *why = std::strerror(errno);
        ::unlinkat(dir, tmp.c_str(), 0);
        return false;
    }
    // The temporary name's link is told by its inode alone: the renames
    // that may move it back and forth change its change time.
    PtyLink::Id tmp_id = id_of(st);
    tmp_id.ctime_s = tmp_id.ctime_ns = -1;
    arm(dir, tmp, target, tmp_id); // a run killed from here on leaves no temporary name
    bool ok = put(dir, tmp, name, target, why);
    if (ok) {
        ok = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (ok) *id = id_of(st);
        ok = ok && still_ours(dir, name.c_str(), target.c_str(), *id);
        if (!ok) *why = "was replaced as it was made";
    }
    disarm(dir);
    // Left by a failure, or by a link made at its name directly.
    unlink_if_ours(dir, tmp.c_str(), target.c_str(), tmp_id);
    if (ok) arm(dir, name, target, *id);
    return ok;
}

} // namespace

bool PtyLink::make(const std::string& link, const std::string& target, std::string* why) {
    remove();
    why->clear();
    std::string dir, name;
    if (!split(link, &dir, &name, why)) return false;
    if (name.size() >= kNameMax || target.size() >= kPathMax) {
        *why = std::strerror(ENAMETOOLONG);
        return false;
    }
    const int fd = open_dir(dir, why);
    if (fd < 0) return false;
    if (!make_in(fd, name, target, &id_, why)) {
        ::close(fd);
        return false;
    }
    dir_ = fd;
    name_ = name;
    target_ = target;
    return true;
}

void PtyLink::remove() {
    if (dir_ < 0) return;
    disarm(dir_);
    unlink_if_ours(dir_, name_.c_str(), target_.c_str(), id_);
    ::close(dir_);
    dir_ = -1;
}

bool pty_link_usable(const std::string& link, std::string* why) {
    why->clear();
    std::string dir, name;
    if (!split(link, &dir, &name, why)) return false;
    const int fd = open_dir(dir, why);
    if (fd < 0) return false;
    const Found f = look(fd, name, "");
    ::close(fd);
    *why = f.why;
    return f.kind != Found::REFUSED;
}

void pty_unlink_for_signal() {
    for (size_t i = 0; i < kMarks; ++i)
        if (g_sig_armed[i]) unlink_if_ours(g_sig[i].dir, g_sig[i].name, g_sig[i].target, g_sig[i].id);
}
