// net_output.h: what the network outputs (TCP server, TCP connection out,
// UDP) share of the seam: the English lines of their last open or close,
// and the notes that came up while running, each handed out once.
//
// How it reports failure: it does not fail; each output fills explain_ and
// notes_ itself.
#pragma once

#include <string>
#include <vector>

#include "output/output.h"

class NetOutput : public Output {
public:
    std::vector<std::string> explain() const override { return explain_; }
    std::vector<std::string> take_notes() override {
        std::vector<std::string> n;
        n.swap(notes_);
        return n;
    }

protected:
    std::vector<std::string> explain_; // about the last open() or close()
    std::vector<std::string> notes_;   // since the last take_notes()
};
