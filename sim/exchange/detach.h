// exsim in the background for scripts (--detach): the command that starts it returns only
// once the server listens and its folder is written, so a script's next line can use both.
#pragma once

#include <string>

#include "common/result.h"

namespace exsim {

// Splits the process in two and returns in the new one, the server: a session of its own,
// standard input and output on /dev/null, standard error on a pipe to the starting process.
// The starting process never returns from here. It copies what the server writes to its
// standard error, then exits 0 once the server called reportReady, printing the listening
// line and, naming pidFile, the server's process id; or non-zero (the server's own status,
// 1 at least) once the server ended or stayed silent for a minute without. An error only
// when the split itself failed, before any of that.
qex::Status detach(const std::string& pidFile);

// In the server: it listens on port and its folder is complete. Its standard error goes to
// /dev/null from here on, which lets the starting process end.
void reportReady(int port);

}  // namespace exsim
