// A serial port as an output. See serial_output.h.
#include "output/serial_output.h"

#include <algorithm>

#include "output/ends.h"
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

// The comm layer's account of the step that failed, for its explanations.
PortStep port_step(OutStep step) {
    switch (step) {
    case OutStep::OPEN: return PortStep::OPEN;
    case OutStep::GET_STATE: return PortStep::GET_STATE;
    case OutStep::BUILD_DCB: return PortStep::BUILD_DCB;
    case OutStep::SET_STATE: return PortStep::SET_STATE;
    case OutStep::CLOSE: return PortStep::CLOSE;
    case OutStep::NONE: break;
    }
    return PortStep::NONE;
}

// A deadly signal lets go of the port as a stop does, whatever its device is then.
void release_at_signal(intptr_t id) { comm_release_for_signal(int16_t(id)); }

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
    explicit SerialOutput(const SerialOptions& o)
        : port_(o.port), baud_(o.baud > 0 ? o.baud : 1), bits_(o.bits), parity_(o.parity), stop_(o.stop),
          out_q_(o.out_queue) {}
    // Closed with the output unless a stop let go of it: then it stays as it is.
    ~SerialOutput() override {
        if (id_ >= 0 && !released_) CloseComm(id_);
    }

    OutStep open() override;
    std::string describe() const override { return port_ + ":" + line(); }
    bool queued(uint32_t* n) override;
    uint32_t drain_ms(uint32_t n) const override;
    int32_t hand_over(const char* bytes, int32_t n) override;
    bool drain_for_close(DrainRound round) override;
    bool close() override;
    void release() override {
        comm_release(id_);
        released_ = true;
    }
    std::vector<std::string> explain() const override {
        return explain_port(port_facts(port_, line(), port_step(step_), failure_));
    }
    std::vector<std::string> take_notes() override;
    std::string state() const override { return !shown_.known ? "" : shown_.there ? "port: open" : "port: waiting"; }
    // A block larger than the OS's buffer: the rest is passed on as the OS
    // takes it, not only when the replay next asks.
    void arm(WaitSet& set, uint64_t*) override {
        unsigned what = 0;
        armed_ = id_ >= 0 && !released_ && comm_room_handle(id_, &room_, &what);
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
    EndAtSignal end_; // the port's release, while it is open
    Standing shown_; // as stderr last heard of it
    OutStep step_ = OutStep::NONE;
    CommFailure failure_;
    std::vector<std::string> closing_notes_; // what the close has to tell
};

// The line of the options as numbers, for the open and for a device that
// comes later. Letters no line has give data bits none has, so that the
// comm layer applies nothing and says so.
DCB line_of(uint32_t baud, uint8_t bits, char parity, uint8_t stop) {
    DCB d;
    d.BaudRate = baud;
    d.ByteSize = bits;
    switch (parity) {
    case 'n': d.Parity = NOPARITY; break;
    case 'e': d.Parity = EVENPARITY; break;
    case 'o': d.Parity = ODDPARITY; break;
    case 'm': d.Parity = MARKPARITY; break;
    case 's': d.Parity = SPACEPARITY; break;
    default: d.ByteSize = 0; break;
    }
    if (stop == 1) d.StopBits = ONESTOPBIT;
    else if (stop == 2) d.StopBits = TWOSTOPBITS;
    else d.ByteSize = 0;
    return d;
}

// The step of the open that the comm layer's account of the line names.
OutStep line_step(int16_t result) {
    switch (result) {
    case 0: return OutStep::NONE;
    case IE_IO: return OutStep::GET_STATE;
    case IE_BYTESIZE:
    case IE_BAUDRATE: return OutStep::BUILD_DCB;
    default: return OutStep::SET_STATE;
    }
}

OutStep SerialOutput::open() {
    int16_t waiting = -1;
    id_ = comm_open_or_wait(port_.c_str(), out_q_, line_of(baud_, bits_, parity_, stop_), &waiting);
    if (id_ < 0) {
        id_ = waiting;
        const CommFailure why = comm_last_failure();
        if (id_ >= 0) {
            shown_ = standing_of(false, why); // open() explains it
            end_.add(release_at_signal, id_); // the device may come while it runs
        }
        return fail(OutStep::OPEN, why);
    }
    end_.add(release_at_signal, id_);
    shown_ = standing_of(true, CommFailure());
    // The line went on with the open, in one setting of the device.
    const OutStep step = line_step(comm_line_result(id_));
    return step == OutStep::NONE ? step : fail(step, comm_port_failure(id_));
}

bool SerialOutput::queued(uint32_t* n) {
    COMSTAT st;
    if (GetCommError(id_, &st) < 0) return false;
    *n = st.cbOutQue;
    return true;
}

uint32_t SerialOutput::drain_ms(uint32_t n) const { return line_ms(n, baud_); }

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
    const bool there = comm_device_there(id_, &why);
    const Standing now = standing_of(there, why);
    const Standing before = shown_;
    if (now == before) return {};
    shown_ = now;
    const PortFacts f = port_facts(port_, line(), PortStep::OPEN, why);
    if (there) return {explain_back(f)};
    if (before.there) return {explain_lost(f)};
    return explain_port(f);
}

// The comm layer's drain, one look a round: it gives up a held line itself.
bool SerialOutput::drain_for_close(DrainRound round) {
    uint32_t left = 0;
    while (!released_ && comm_drain(id_, &left) >= 0 && left > 0) {
        const uint32_t ms = std::min(drain_ms(left), kDrainRoundMs);
        if (!round(*this, now_ms() + ms)) return false;
    }
    return true;
}

bool SerialOutput::close() {
    if (released_) return true;
    end_.drop();
    if (const uint32_t lost = comm_given_up(id_))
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

std::unique_ptr<Output> make_serial_output(const SerialOptions& o) { return std::make_unique<SerialOutput>(o); }

bool serial_baud_supported(uint32_t baud) { return comm_baud_supported(baud); }

int16_t COMRECEIVE() { return COM_ERR_RECEIVE; }
