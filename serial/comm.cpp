// The comm layer's portable front. See comm.h for the contract and comm_os.h
// for what each OS supplies beneath it.
//
// A port slot keeps the path the user named, the line settings we run it
// with and the output queue. When the device goes away (the listener of a
// pseudo-terminal closed, a USB adapter unplugged) the slot drops it, along
// with what it still held, and a later call reopens the path, with our
// settings, but only when that is the same device coming back. A device
// that was not there at the open, or was held by another program or not
// ours to open, is taken by the same rule once a try to open it succeeds:
//   - a bare /dev/pts/N is never reopened: its number goes to the next
//     terminal anybody opens;
//   - through symbolic links, only while they are owned by the user who
//     owned them at the first open (for a device that was not there then,
//     or a device node: the user we run as), or by root; a link replaced by
//     a device node is not taken;
//   - never a tty that is some session's controlling terminal, nor our own
//     terminal; this holds for the first open too.
// A device that was opened and refused (held by another program, a
// session's terminal) is tried again at most every kCommRetryMs: such a
// try costs a look at whose terminal it is, and a replay at --pause 0 would
// make one at every block. A device not there, or not ours to open, costs
// one failed open a try and is tried at every block, as it always was.
// The OS reports how the name led to the device it opened, from the links
// it followed; the rule judges that, so what is checked is what was opened.
// Each open saves the settings that device had, and its close puts back
// those, so a device never gets another's settings.
#include "serial/comm.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "serial/comm_os.h"

namespace {

constexpr int kMaxPorts = 8;
constexpr uint32_t kDrainGiveUpMs = 500; // no progress for this long: purge

struct Port {
    bool used = false;
    OsPort* os = nullptr; // nullptr while the device is gone or not there yet
    bool ever_open = false;
    std::string path;
    bool may_reopen = true;
    bool via_link = false;   // the first open went through links
    uint32_t link_owner = 0; // the owner a link to this device may have, besides root
    OsLine wanted;
    bool have_wanted = false;
    bool wanted_flow = false; // wanted's flow control too, or the device's own
    uint32_t out_q = 0;
    int last_error = 0;               // the OS's error of the last failed call
    int16_t line_result = 0;          // how the line asked at the open took (comm_line_result)
    CommFailure why;                  // while os is nullptr: why the device is not there
    bool try_now = true;              // the next revive tries at once (the device was just lost)
    uint32_t last_try_ms = 0;         // when the last try to open it was
    bool draining = false;            // comm_drain has looked before:
    uint32_t drain_last = 0;          //   the queue it saw shrink last,
    uint32_t drain_since_ms = 0;      //   and when (or when it purged)
    bool purged = false;              //   it gave up and purged: what is left is the purge's end
    uint32_t given_up = 0;            //   the bytes it gave up then
    bool default_device = false;      // no variable named the device
    std::vector<unsigned char> queue; // bytes taken but not yet passed to the OS
    size_t head = 0;                  // queue[head..] is still to go
    size_t held() const { return queue.size() - head; }
};

Port g_ports[kMaxPorts];
CommFailure g_last;

// Each slot's device as a signal handler may reach it: published once it is
// claimed, taken back before it is closed, so the handler never reaches a
// device that is gone.
std::atomic<OsPort*> g_signal_os[kMaxPorts] = {};
static_assert(std::atomic<OsPort*>::is_always_lock_free, "read by a signal handler");

void set_os(Port& p, OsPort* os) {
    p.os = os;
    g_signal_os[&p - g_ports].store(os);
}

Port* of(int16_t id) {
    if (id < 0 || id >= kMaxPorts || !g_ports[id].used) return nullptr;
    return &g_ports[id];
}

// 1..9 for "COM1".."COM9", 0 for any other name.
int com_number(const char* name) {
    if (name == nullptr || std::strncmp(name, "COM", 3) != 0) return 0;
    if (name[3] < '1' || name[3] > '9' || name[4] != '\0') return 0;
    return name[3] - '0';
}

void set_path(CommFailure& f, const std::string& path) {
    std::snprintf(f.path, sizeof f.path, "%s", path.c_str());
}

CommFailure failure(CommCause cause, int err = 0) {
    CommFailure f;
    f.cause = cause;
    f.os_error = err;
    return f;
}

// The device went away: what it still held can reach no one.
void lose(Port& p) {
    if (p.os != nullptr) {
        OsPort* os = p.os;
        set_os(p, nullptr);
        os_close(os);
    }
    p.queue.clear();
    p.head = 0;
}

// After a failed call: drop the device only when the error says it is gone.
void failed(Port& p, int err) {
    p.last_error = err;
    if (!os_gone(err) || p.os == nullptr) return;
    lose(p);
    p.why = failure(CommCause::OS_ERROR, err);
    p.try_now = true; // a device restarted at once (socat) is taken back at once
}

// Why a device's open may succeed later, so that it is tried again: it is
// not there yet, another program holds it, or it is not ours to open yet (a
// udev rule, a group not joined yet). A session's terminal or a name that
// is no port is refused for good.
bool may_clear(const CommFailure& why) {
    switch (why.cause) {
    case CommCause::HELD_LOCK:
    case CommCause::HELD_EXCLUSIVE: return true;
    case CommCause::OS_ERROR: return os_missing(why.os_error) || os_denied(why.os_error);
    default: return false;
    }
}

// The reconnect rule on how the path led to the device now opened.
bool same_device_back(const Port& p, const OsName& now) {
    if (p.via_link && !now.is_link) return false;
    return !now.is_link || now.owner == 0 || now.owner == p.link_owner;
}

// Whether the device may be used at all: no session's terminal, not ours.
bool tty_free(OsPort* os, CommFailure* why) {
    int sid = 0;
    std::string leader;
    switch (os_tty_use(os, &sid, &leader)) {
    case OsTtyUse::FREE: return true;
    case OsTtyUse::SESSION:
        *why = failure(CommCause::SESSION_TERMINAL);
        why->session_id = sid;
        std::snprintf(why->session_leader, sizeof why->session_leader, "%s", leader.c_str());
        return false;
    case OsTtyUse::OWN: *why = failure(CommCause::OWN_TERMINAL); return false;
    case OsTtyUse::HIDDEN: *why = failure(CommCause::SESSIONS_HIDDEN); return false;
    }
    return false;
}

// Opens path and claims the device when the rules let it, with line when
// given (*took says whether it took); reopen is the slot it comes back to
// (nullptr at the first open). *how tells how the name led there, *why why
// it was not taken.
OsPort* take(const std::string& path, const Port* reopen, OsName* how, CommFailure* why, const OsLine* line,
             OsLineTook* took) {
    CommCause cause = CommCause::OS_ERROR;
    int err = 0, holder = 0;
    OsPort* os = os_open(path, how, &cause, &err);
    if (os == nullptr) {
        *why = failure(cause, err);
        return nullptr;
    }
    if (reopen != nullptr && !same_device_back(*reopen, *how)) {
        *why = failure(CommCause::OS_ERROR);
    } else if (tty_free(os, why)) {
        if (os_claim(os, line, took, &cause, &err, &holder)) return os;
        *why = failure(cause, err);
        why->holder_pid = holder;
    }
    os_close(os);
    return nullptr;
}

// Numbers no line has: 0, or the code SetCommState gives for them.
int16_t line_check(const DCB& d) {
    if (d.ByteSize < 5 || d.ByteSize > 8) return IE_BYTESIZE;
    if (d.BaudRate == 0) return IE_BAUDRATE;
    return 0;
}

// A try that failed after the device was opened: it cost a look at whose
// terminal it is.
bool costly(const CommFailure& why) {
    switch (why.cause) {
    case CommCause::HELD_LOCK:
    case CommCause::HELD_EXCLUSIVE:
    case CommCause::SESSION_TERMINAL:
    case CommCause::SESSIONS_HIDDEN:
    case CommCause::OWN_TERMINAL: return true;
    default: return false;
    }
}

// The rule of the header: true when the device is there to use.
bool revive(Port& p) {
    if (p.os != nullptr) return true;
    if (!p.may_reopen) return false;
    const uint32_t now = os_now_ms();
    if (!p.try_now && costly(p.why) && now - p.last_try_ms < kCommRetryMs) return false;
    p.try_now = false;
    p.last_try_ms = now;
    OsName how;
    CommFailure why;
    OsLineTook took;
    // Our line on the device taken, in the claim's one setting; a line
    // SetCommState gave, flow control and all, is set as it was given.
    const OsLine* with_claim = p.have_wanted && !p.wanted_flow ? &p.wanted : nullptr;
    OsPort* os = take(p.path, &p, &how, &why, with_claim, &took);
    int err = 0;
    if (os != nullptr && (!took.took || (p.wanted_flow && !os_set_line(os, p.wanted, &err)))) {
        os_close(os);
        os = nullptr;
        why = failure(CommCause::SETTINGS);
    }
    if (os == nullptr) {
        // A device lost keeps the error it was lost with while it is simply
        // not there: its loss is one report, not two.
        const bool lost_and_missing = why.cause == CommCause::OS_ERROR && os_missing(why.os_error) &&
                                      p.why.cause == CommCause::OS_ERROR && os_gone(p.why.os_error);
        if (!lost_and_missing) p.why = why;
        return false;
    }
    set_os(p, os);
    p.ever_open = true;
    p.why = CommFailure();
    return true;
}

// Passes queued bytes to the OS as far as it takes them. False when the
// device failed.
bool pump(Port& p) {
    while (p.held() > 0) {
        int err = 0;
        long n = os_write(p.os, p.queue.data() + p.head, p.held(), &err);
        if (n < 0) {
            failed(p, err);
            return false;
        }
        if (n == 0) break; // the OS is full: the rest waits here
        p.head += size_t(n);
    }
    if (p.held() == 0) {
        p.queue.clear();
        p.head = 0;
    }
    return true;
}

// Bytes still to go: ours plus the OS's (*os_part when asked). False when
// the query failed.
bool queued(Port& p, uint32_t* n, uint32_t* os_part = nullptr) {
    if (!pump(p) || p.os == nullptr) return false;
    uint32_t os = 0;
    int err = 0;
    if (!os_queued(p.os, &os, &err)) {
        failed(p, err);
        return false;
    }
    *n = uint32_t(p.held()) + os;
    if (os_part != nullptr) *os_part = os;
    return true;
}

int16_t code_of(CommCause cause) {
    switch (cause) {
    case CommCause::UNKNOWN_NAME: return IE_NOPEN;
    case CommCause::HELD_LOCK:
    case CommCause::HELD_EXCLUSIVE: return IE_HARDWARE;
    default: return IE_OPEN;
    }
}

// The device a port name stands for; false (with g_last) when there is none.
bool map_name(const char* name, std::string* path, bool* is_default) {
    *is_default = false;
    if (name == nullptr || *name == '\0') {
        g_last = failure(CommCause::EMPTY_NAME);
        return false;
    }
    int n = com_number(name);
    if (n == 0) {
        *path = os_named_path(name);
        if (path->empty()) g_last = failure(CommCause::UNKNOWN_NAME);
        return !path->empty();
    }
    // Only an unset variable gives the default device: an empty one is a
    // setting gone wrong (COM1=$UNSET), not a wish for the machine's console.
    const char* mapped = std::getenv(name);
    if (mapped != nullptr && *mapped == '\0') {
        g_last = failure(CommCause::EMPTY_NAME);
        return false;
    }
    *path = os_device_path(n, mapped);
    *is_default = mapped == nullptr;
    return true;
}

int16_t free_slot() {
    for (int i = 0; i < kMaxPorts; ++i)
        if (!g_ports[i].used) return int16_t(i);
    return -1;
}

OsLine line_of(const DCB& d) {
    OsLine l;
    l.baud = d.BaudRate;
    l.bits = d.ByteSize;
    l.parity = d.Parity;
    l.stop = d.StopBits;
    l.cts_flow = d.fOutxCtsFlow;
    l.rts_flow = d.fRtsflow;
    l.out_x = d.fOutX;
    l.in_x = d.fInX;
    return l;
}

DCB dcb_of(const OsLine& l, int16_t id) {
    DCB d;
    d.Id = id;
    d.BaudRate = l.baud;
    d.ByteSize = l.bits;
    d.Parity = l.parity;
    d.StopBits = l.stop;
    d.fOutxCtsFlow = l.cts_flow;
    d.fRtsflow = l.rts_flow;
    d.fOutX = l.out_x;
    d.fInX = l.in_x;
    return d;
}

// The open's failure, as comm_last_failure tells it: on the device path names.
void set_last(const CommFailure& why, const std::string& path, bool is_default) {
    g_last = why;
    set_path(g_last, path);
    g_last.default_device = is_default;
}

int16_t open_port(const char* name, uint32_t out_q, const DCB* later, int16_t* waiting) {
    if (waiting != nullptr) *waiting = -1;
    std::string path;
    bool is_default = false;
    if (!map_name(name, &path, &is_default)) return code_of(g_last.cause);
    int16_t id = free_slot();
    if (id < 0) {
        set_last(failure(CommCause::NO_SLOT), path, is_default);
        return IE_OPEN;
    }
    // The line asked for goes with the claim: the device's settings are
    // read once and set once.
    OsLine asked;
    const OsLine* line = nullptr;
    int16_t line_result = later != nullptr ? line_check(*later) : 0;
    if (later != nullptr && line_result == 0) {
        asked = line_of(*later);
        line = &asked;
    }
    OsName how;
    CommFailure why;
    OsLineTook took;
    OsPort* os = take(path, nullptr, &how, &why, line, &took);
    bool wait = os == nullptr && later != nullptr && may_clear(why) && !how.reused_name;
    if (os == nullptr && !wait) {
        set_last(why, path, is_default);
        return code_of(why.cause);
    }
    // Registered with the configure: CloseComm has os_close put back what
    // this device had.
    Port& p = g_ports[id];
    p = Port();
    p.used = true;
    set_os(p, os);
    p.ever_open = os != nullptr;
    p.path = path;
    // A device that comes later is judged by what it is then: links to it
    // may be ours or root's only.
    p.via_link = os != nullptr && how.is_link;
    p.link_owner = p.via_link ? how.owner : os_user();
    p.may_reopen = !how.reused_name && p.link_owner != kOsMixedOwners;
    p.default_device = is_default;
    p.out_q = out_q;
    p.queue.reserve(out_q);
    if (line != nullptr && (os == nullptr || took.took)) {
        p.wanted = asked;
        p.have_wanted = true;
    } else if (line != nullptr) {
        line_result = took.read_failed ? IE_IO : IE_DEFAULT;
        p.last_error = took.err;
    }
    p.line_result = line_result;
    if (wait) {
        set_last(why, path, is_default);
        g_last.waiting = true;
        p.why = g_last;
        p.try_now = false;
        p.last_try_ms = os_now_ms();
        *waiting = id;
        return code_of(why.cause);
    }
    g_last = CommFailure();
    return id;
}

} // namespace

int16_t OpenComm(const char* lpszDevControl, uint32_t cbOutQueue) {
    return open_port(lpszDevControl, cbOutQueue, nullptr, nullptr);
}

int16_t comm_open_or_wait(const char* lpszDevControl, uint32_t cbOutQueue, const DCB& line, int16_t* waiting) {
    return open_port(lpszDevControl, cbOutQueue, &line, waiting);
}

int16_t GetCommState(int16_t idComDev, DCB* lpdcb) {
    Port* p = of(idComDev);
    if (p == nullptr || lpdcb == nullptr) return IE_BADID;
    if (!revive(*p)) return IE_IO;
    OsLine l;
    int err = 0;
    if (!os_get_line(p->os, &l, &err)) {
        failed(*p, err);
        return IE_IO;
    }
    *lpdcb = dcb_of(l, idComDev);
    return 0;
}

int16_t SetCommState(const DCB* lpdcb) {
    if (lpdcb == nullptr) return IE_BADID;
    Port* p = of(lpdcb->Id);
    if (p == nullptr) return IE_BADID;
    if (const int16_t bad = line_check(*lpdcb)) return bad;
    if (!revive(*p)) return IE_IO;
    OsLine l = line_of(*lpdcb);
    int err = 0;
    if (!os_set_line(p->os, l, &err)) {
        failed(*p, err);
        return IE_DEFAULT;
    }
    p->wanted = l;
    p->have_wanted = true;
    p->wanted_flow = true;
    return 0;
}

int16_t comm_line_result(int16_t idComDev) {
    Port* p = of(idComDev);
    return p == nullptr ? int16_t(IE_BADID) : p->line_result;
}

int16_t GetCommError(int16_t idComDev, COMSTAT* lpStat) {
    COMSTAT empty;
    if (lpStat != nullptr) *lpStat = empty;
    Port* p = of(idComDev);
    if (p == nullptr) return IE_BADID;
    if (!revive(*p)) return IE_IO;
    uint32_t n = 0;
    if (!queued(*p, &n)) return IE_IO;
    if (lpStat != nullptr) lpStat->cbOutQue = n;
    return 0;
}

int32_t WriteComm(int16_t idComDev, const void* lpvBuf, int32_t cbWrite) {
    Port* p = of(idComDev);
    if (p == nullptr) return IE_BADID;
    if (cbWrite < 0 || (cbWrite > 0 && lpvBuf == nullptr)) return IE_IO;
    if (!revive(*p)) return IE_IO;
    if (!pump(*p)) return IE_IO;
    if (cbWrite == 0) return 0;
    // Whole or not at all: a block cut short would reach the listener as a
    // broken sentence.
    if (p->held() + size_t(cbWrite) > p->out_q) return 0;
    const unsigned char* b = static_cast<const unsigned char*>(lpvBuf);
    p->queue.insert(p->queue.end(), b, b + cbWrite);
    // A device that fails before taking any of it has not taken the block.
    size_t before = p->held();
    if (!pump(*p) && before == size_t(cbWrite)) return IE_IO;
    return cbWrite;
}

bool comm_room_handle(int16_t idComDev, WaitHandle* h, unsigned* what) {
    Port* p = of(idComDev);
    if (p == nullptr || p->os == nullptr || p->held() == 0) return false;
    return os_room_handle(p->os, h, what);
}

int16_t comm_drain(int16_t idComDev, uint32_t* left) {
    *left = 0;
    Port* p = of(idComDev);
    if (p == nullptr) return IE_BADID;
    if (p->os == nullptr) return 0; // gone or never there: nothing can leave
    uint32_t n = 0, os_held = 0;
    if (!queued(*p, &n, &os_held)) return IE_IO;
    const uint32_t now = os_now_ms();
    if (n == 0) {
        p->draining = p->purged = false;
        return 0;
    }
    if (p->purged) {
        // A purge that ends later (a cancelled write on Windows) is looked
        // at for as long again; then the close goes on regardless.
        if (now - p->drain_since_ms < kDrainGiveUpMs) *left = n;
        else p->draining = p->purged = false;
        return 0;
    }
    if (!p->draining || n < p->drain_last) {
        p->draining = true;
        p->drain_last = n;
        p->drain_since_ms = now;
    } else if (now - p->drain_since_ms >= kDrainGiveUpMs) {
        // A held line: what it still holds is dropped, so that the close
        // cannot hang. What the OS does not count as queued (a
        // pseudo-terminal's buffer, which is the listener's) stays.
        p->given_up += uint32_t(p->held()) + os_held;
        p->queue.clear();
        p->head = 0;
        if (os_held == 0) {
            p->draining = false;
            return 0;
        }
        os_purge(p->os);
        p->purged = true;
        p->drain_since_ms = now;
        *left = os_held;
        return 0;
    }
    *left = n;
    return 0;
}

uint32_t comm_given_up(int16_t idComDev) {
    const Port* p = of(idComDev);
    return p != nullptr ? p->given_up : 0;
}

int16_t CloseComm(int16_t idComDev) {
    Port* p = of(idComDev);
    if (p == nullptr) return IE_BADID;
    lose(*p);
    bool was_open = p->ever_open;
    *p = Port();
    return was_open ? 0 : IE_OPEN;
}

int16_t comm_release(int16_t idComDev) {
    Port* p = of(idComDev);
    if (p == nullptr) return IE_BADID;
    if (p->os != nullptr) os_release(p->os);
    return 0;
}

void comm_release_for_signal(int16_t idComDev) {
    if (idComDev < 0 || idComDev >= kMaxPorts) return;
    OsPort* os = g_signal_os[idComDev].load();
    if (os != nullptr) os_release(os);
}

bool comm_baud_supported(uint32_t baud) { return os_baud_supported(baud); }

CommFailure comm_last_failure() { return g_last; }

bool comm_device_there(int16_t idComDev, CommFailure* why) {
    *why = CommFailure();
    Port* p = of(idComDev);
    if (p == nullptr) return false;
    if (p->os == nullptr) {
        *why = p->why;
        why->waiting = p->may_reopen;
    }
    set_path(*why, p->path);
    why->default_device = p->default_device;
    return p->os != nullptr;
}

CommFailure comm_port_failure(int16_t idComDev) {
    CommFailure f;
    Port* p = of(idComDev);
    if (p == nullptr) return f;
    f.cause = p->last_error != 0 ? CommCause::OS_ERROR : CommCause::NONE;
    f.os_error = p->last_error;
    set_path(f, p->path);
    f.default_device = p->default_device;
    return f;
}

void comm_os_reason(int os_error, char* text, unsigned size) { os_reason(os_error, text, size); }
