// pty_link.h: the symbolic link to the program's own pseudo-terminal
// (--pty=LINK, Linux).
//
// How it works: the link's directory is opened once, without following a
// symbolic link at its last component, and every act is done relative to
// that descriptor: what is at the name is read with fstatat and
// readlinkat, the link is made under a random temporary name (64 bits
// from getrandom, made anew when the name is taken) and moved onto the
// name with renameat2. Where the name is free it is moved with
// RENAME_NOREPLACE, so whatever appears there meanwhile is never replaced;
// over the program's own dangling link the two are exchanged and the old
// link removed only when it is the one that was looked at. Whatever
// happens to the path meanwhile (its directory swapped for a symbolic
// link, say), nothing is made, replaced or removed outside the directory
// that was opened.
//
// What may be at the name: nothing, or the program's own dangling link,
// which an earlier run that could not clean up left: a symbolic link owned
// by the effective user to a /dev/pts/N that no one has open (its node is
// gone), or to the pseudo-terminal just made (the kernel hands out the
// lowest free number). Anything else is refused and left as it is.
//
// The link is removed at the end only while it is still the one this run
// made: the same inode, owner, change time and target, looked at through
// the directory's descriptor. Someone who may write the directory could
// still swap the name between that look and the removal; then what goes
// is theirs, in that directory, which they could remove themselves.
//
// How it reports failure: make() and pty_link_usable() give false with
// *why, which follows the link's name in a message ("exists already (a
// regular file)"); nothing is left behind then. remove() and the signal
// hook report nothing: a link that is not ours any more is left alone.
#pragma once

#include <cstdint>
#include <string>

// Whether a link could be made at link, checked before anything is opened:
// false, with *why set, when its directory is missing, not a directory or
// a symbolic link, or when something is there other than the program's
// own dangling link.
bool pty_link_usable(const std::string& link, std::string* why);

// Removes every link made and not yet removed, each if it is still the
// one made; safe in a signal handler (fstatat, readlinkat and unlinkat on
// the directory's descriptor and buffers filled at make()).
void pty_unlink_for_signal();

// One link to a pseudo-terminal, from make() until remove().
class PtyLink {
public:
    PtyLink() = default;
    ~PtyLink() { remove(); }
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    // Makes link a symbolic link to target (the slave's /dev/pts/N) and
    // arms the signal hook for it. False with *why when it cannot.
    bool make(const std::string& link, const std::string& target, std::string* why);
    // Removes the link if it is still ours, and lets go of its directory.
    void remove();
    bool made() const { return dir_ >= 0; }

    // What tells the link made from another at its name; a change time
    // below 0 is not compared.
    struct Id {
        uint64_t dev = 0, ino = 0;
        int64_t ctime_s = 0, ctime_ns = 0;
    };

private:
    int dir_ = -1; // the link's directory, O_PATH
    std::string name_; // the link's name in it
    std::string target_;
    Id id_;
};
