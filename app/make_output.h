// make_output.h: the one place that turns the settings into an output.
//
// How it works: the settings record asks for one output or several (serial
// ports, the program's own pseudo-terminals, TCP servers, connections to a
// TCP server, UDP targets); several go behind one fan (output/fan_output.h).
// Each output is given the few values it needs, in options of its own
// (output/*_output.h), so output/ never reads the settings record. The
// line setting a log states in its header is taken here too, as only the
// serial side knows which speeds there are.
//
// How it reports failure: it cannot fail; nothing is opened here.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "output/output.h"

struct Settings;

// The output the settings ask for, not yet open.
std::unique_ptr<Output> make_output(const Settings& s);

// The settings for a log by fix that states its line setting in its header
// (nmea/log_header.h): given, with that line when no -b was given and the
// serial side offers its speed. Only data that can be rewound is looked
// at, from its start, and left at its start. The English lines for stderr
// that say what was taken, or why not, are added to *said.
Settings with_log_header(const Settings& given, FILE* data, std::vector<std::string>* said);
