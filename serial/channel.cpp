// The serial port channel. See channel.h.
#include "serial/channel.h"

#include "app/settings.h"
#include "serial/comm.h"
#include "serial/explain.h"

namespace {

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
    OutStep step_ = OutStep::NONE;
    CommFailure failure_;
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
        return fail(OutStep::OPEN, COMM_LAST_FAILURE());
    }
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

bool SerialOutput::close() {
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
