// The serial port channel. See channel.h.
#include "serial/channel.h"

#include <algorithm>

#include "app/settings.h"
#include "app/sleep.h"
#include "serial/comm.h"
#include "serial/explain.h"
#include "wait/wait.h"

namespace {

// The longest round of the close's drain: often enough to see a held line
// within the comm layer's half second; a stop wakes it at once anyway.
constexpr uint32_t kDrainRoundMs = 100;

// How the device stands, as far as stderr goes: there, or the cause that
// keeps it away (missing, held, denied, ...). A change is one report.
struct Standing {
    bool known = false; // false: nothing is told (no slot, or a stop let go)
    bool there = false;
    CommCause cause = CommCause::NONE;
    int os_error = 0;
    bool operator==(const Standing& o) const {
        return known == o.known && there == o.there && cause == o.cause && os_error == o.os_error;
    }
};

Standing standing_of(bool there, const CommFailure& why) {
    Standing s;
    s.known = true;
    s.there = there;
    if (!there) {
        s.cause = why.cause;
        s.os_error = why.os_error;
    }
    return s;
}

class SerialOutput : public Output {
public:
    explicit SerialOutput(const Settings& s)
        : port_(s.port), baud_(s.baud > 0 ? s.baud : 1), bits_(s.data_bits), parity_(s.parity), stop_(s.stop_bits),
          out_q_(s.out_queue()) {}
    // Closed with the output unless a stop let go of it: then it stays as it is.
    ~SerialOutput() override {
        if (id_ >= 0 && !released_) CloseComm(id_);
    }

    OutStep open() override;
    std::string describe() const override { return port_ + ":" + line(); }
    bool queued(uint32_t* n) override;
    uint32_t drain_ms(uint32_t n) const override;
    int32_t hand_over(const char* bytes, int32_t n) override;
    bool close() override;
    void release() override {
        COMM_RELEASE(id_);
        released_ = true;
    }
    std::vector<std::string> explain() const override {
        return explain_port(port_facts(port_, line(), step_, failure_));
    }
    std::vector<std::string> take_notes() override;
    // A block larger than the OS's buffer: the rest is passed on as the OS
    // takes it, not only when the replay next asks.
    void arm(WaitSet& set, uint64_t*) override {
        unsigned what = 0;
        armed_ = id_ >= 0 && !released_ && COMM_ROOM_HANDLE(id_, &room_, &what);
        if (armed_) set.add(room_, what);
    }
    void serve(const WaitSet& set) override {
        COMSTAT st;
        if (armed_ && set.fired(room_)) GetCommError(id_, &st);
    }

private:
    std::string line() const {
        return std::to_string(baud_) + "," + parity_ + "," + std::to_string(bits_) + "," + std::to_string(stop_);
    }
    OutStep fail(OutStep step, const CommFailure& why) {
        step_ = step;
        failure_ = why;
        return step;
    }

    std::string port_;
    uint32_t baud_;
    uint8_t bits_;
    char parity_;
    uint8_t stop_;
    uint32_t out_q_; // holds the largest block of the data format
    int16_t id_ = -1; // the comm layer's id; negative when the open failed and nothing is waited for
    bool released_ = false;
    bool armed_ = false; // room_ is in this round's wait
    WaitHandle room_{};
    Standing shown_; // as stderr last heard of it
    OutStep step_ = OutStep::NONE;
    CommFailure failure_;
    std::vector<std::string> closing_notes_; // what the close has to tell
};

// The line asked for, for a device that comes later.
// Built from the same description the open sets.
DCB wanted_line(const std::string& description) {
    DCB d;
    BuildCommDCB(description.c_str(), &d);
    return d;
}

OutStep SerialOutput::open() {
    int16_t waiting = -1;
    id_ = OpenCommOrWait(port_.c_str(), out_q_, wanted_line(describe()), &waiting);
    if (id_ < 0) {
        id_ = waiting;
        const CommFailure why = COMM_LAST_FAILURE();
        if (id_ >= 0) shown_ = standing_of(false, why); // open() explains it
        return fail(OutStep::OPEN, why);
    }
    shown_ = standing_of(true, CommFailure());
    DCB dcb;
    if (GetCommState(id_, &dcb) < 0) return fail(OutStep::GET_STATE, COMM_PORT_FAILURE(id_));
    if (BuildCommDCB(describe().c_str(), &dcb) < 0) return fail(OutStep::BUILD_DCB, COMM_PORT_FAILURE(id_));
    if (SetCommState(&dcb) < 0) return fail(OutStep::SET_STATE, COMM_PORT_FAILURE(id_));
    return OutStep::NONE;
}

bool SerialOutput::queued(uint32_t* n) {
    COMSTAT st;
    if (GetCommError(id_, &st) < 0) return false;
    *n = st.cbOutQue;
    return true;
}

uint32_t SerialOutput::drain_ms(uint32_t n) const { return LINE_MS(n, baud_); }

int32_t SerialOutput::hand_over(const char* bytes, int32_t n) {
    if (n < 0) return -1;
    return WriteComm(id_, bytes, n);
}

// A device waited for, lost or back: one report each time its standing
// changes (missing, held, denied), with the hint of the open's report.
std::vector<std::string> SerialOutput::take_notes() {
    if (!closing_notes_.empty()) {
        std::vector<std::string> said;
        said.swap(closing_notes_);
        return said;
    }
    if (id_ < 0 || released_ || !shown_.known) return {};
    CommFailure why;
    const bool there = COMM_DEVICE_THERE(id_, &why);
    const Standing now = standing_of(there, why);
    const Standing before = shown_;
    if (now == before) return {};
    shown_ = now;
    const PortFacts f = port_facts(port_, line(), OutStep::OPEN, why);
    if (there) return {explain_back(f)};
    if (before.there) return {explain_lost(f)};
    return explain_port(f);
}

bool SerialOutput::close() {
    // The drain of what is still queued: rounds of the program's wait, so
    // that a stop ends it at once and the port is let go as at any stop.
    uint32_t left = 0;
    while (!released_ && DrainComm(id_, &left) >= 0 && left > 0) {
        const uint32_t round = std::min(drain_ms(left), kDrainRoundMs);
        if (SLEEP_UNTIL(NOW_MS() + round, false, this) == Woken::STOP) release();
    }
    if (released_) return true;
    if (const uint32_t lost = COMM_GIVEN_UP(id_))
        closing_notes_.push_back("nmea-replay: " + port_ + ": " + std::to_string(lost) +
                                 " bytes taken were given up at the close: the line took no more");
    if (CloseComm(id_) >= 0) {
        id_ = -1;
        return true;
    }
    id_ = -1;
    fail(OutStep::CLOSE, CommFailure());
    return false;
}

} // namespace

std::unique_ptr<Output> MAKE_SERIAL_OUTPUT(const Settings& s) { return std::make_unique<SerialOutput>(s); }

int16_t COMRECEIVE() { return COM_ERR_RECEIVE; }
