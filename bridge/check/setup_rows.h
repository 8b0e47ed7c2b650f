// The rows on config.ini and the working folder that `vexil --check` and `vexil --rehearse`
// both start with: which environment and endpoints, how orders are polled and streams
// shared, whether both keys are usable, whether vexil can write beside config.ini. None of
// them sends anything; no part of a key is ever shown.
#pragma once

#include <string>

#include "bridge/check/rows.h"
#include "bridge/config/config.h"

namespace qex::check {

// The first row: the environment comes first, so nobody rehearses believing they trade.
Row configRow(const VexilConfig& config);

// A row for what the environment does not offer: nothing was sent, nothing is wrong.
Row notOfferedRow(std::string name);

// Which way order batches are polled: the terminal's pacing, or the fast mode.
Row orderModeRow(const VexilConfig& config);

// How the streams share connections ([streams] per_connection).
Row streamFormRow(const VexilConfig& config);

// apikey: present, 64 letters and digits; a strange character by position and Unicode name.
Row apiKeyRow(const VexilConfig& config);

// secretkey: present, its key type by length, and that it reads and signs; usable says so.
Row privateKeyRow(const VexilConfig& config, bool& usable);

// Whether vexil can write what it writes in config.ini's folder.
Row workingFolderRow(const std::string& configPath);

}  // namespace qex::check
