// make_output.h: the one place that turns the settings into an output.
//
// How it works: the settings record asks for one output (a TCP server, UDP
// datagrams, the program's own pseudo-terminal, or else the serial port);
// each output is given the few values it needs, in options of its own
// (output/*_output.h), so output/ never reads the settings record.
//
// How it reports failure: it cannot fail; nothing is opened here.
#pragma once

#include <memory>

#include "output/output.h"

struct Settings;

// The output the settings ask for, not yet open.
std::unique_ptr<Output> MAKE_OUTPUT(const Settings& s);
