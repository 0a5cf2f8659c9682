// The '#' format. See hash_source.h.
#include "source/hash_source.h"

#include <utility>

#include "console/console.h"

namespace {

constexpr char CR = 0x0D;
constexpr char kCtrlZ = 0x1A;
// A '#' file's first block may be longer than the block buffer: the hint on
// --by-fix waits for this much of the first pass without a '#', or its end.
constexpr uint64_t kLogHintBytes = 65536;

} // namespace

HashSource::HashSource(SourceData& data, Options o) : data_(data), o_(std::move(o)), buf_(o_.block_size) {}

SourceNext HashSource::give(SourceBlock* b, bool cut) {
    b->bytes = buf_.data();
    b->size = len_;
    b->log_pause_ms = -1;
    b->echoed = o_.echo_as_read;
    b->cut = cut;
    gave_ = true;
    return SourceNext::BLOCK;
}

// Each byte as it is read: judged for the hint, stored, and echoed and
// counted where the loop does not do that as the block goes; then a stop
// and a key are asked for. Carriage returns are skipped, so they are never
// stored, shown, counted or sent, whatever the platform's text mode does.
SourceNext HashSource::next(SourceBlock* b, SourcePass& pass) {
    if (ended_) return SourceNext::PASS_END;
    if (gave_) {
        gave_ = false;
        len_ = 0;
    }
    for (;;) {
        char c = held_byte_;
        if (held_) {
            held_ = false; // the byte that cut the last block starts this one
        } else {
            const int got = data_.byte();
            if (got == SourceData::kKey) return SourceNext::KEY;
            if (got == SourceData::kStop) return SourceNext::STOP;
            c = char(got);
            if (got == SourceData::kEnd || c == kCtrlZ) {
                ended_ = true;
                return SourceNext::PASS_END;
            }
            if (c == CR) continue;
            pass.read_any = true;
            if (c == '#') {
                if (pass.number == 0) looks_.take(c);
                return give(b, false);
            }
            if (len_ == buf_.size()) {
                if (pass.from >= kLogHintBytes) tell_if_log(pass);
                held_ = true;
                held_byte_ = c;
                return give(b, true);
            }
        }
        if (pass.number == 0) looks_.take(c);
        buf_[len_++] = c;
        if (o_.echo_as_read) {
            pass.from += 1;
            if (!o_.quiet) console_printf("%c", c);
        }
        if (console_stopped()) return SourceNext::STOP;
        if (console_kbhit()) return SourceNext::KEY;
    }
}

bool HashSource::rewind() {
    ended_ = false;
    return data_.rewind();
}

// A classic run on what reads like a log of sentences: say once that
// --by-fix replays it fix by fix. Judged on the first pass only.
void HashSource::tell_if_log(const SourcePass& pass) {
    if (told_log_ || pass.number > 0 || !looks_.verdict()) return;
    told_log_ = true;
    const std::string line = "nmea-replay: " + o_.shown_name +
                             " reads like a log of sentences, without '#' lines between blocks: "
                             "--by-fix replays it fix by fix";
    console_report(line.c_str());
}
