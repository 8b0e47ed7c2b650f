// `vexil --keygen [--force]`: makes the trader's API key pair in the working folder, so that
// nobody has to run OpenSSL or join PEM lines by hand.
//
// The private key's one-line body goes into secretkey= of config.ini (a missing config.ini is
// made from the package's template; an existing one keeps every other byte), the public key
// into public.pem beside it. An existing non-empty secretkey is replaced only with force, and
// then the old file stays as config.ini.bak, or config.ini.bak.1, .2, ... when that is taken:
// a backup is never replaced. public.pem is written first, so a failure leaves config.ini as
// it was (and public.pem is put back). config.ini is found as start-up finds it (names in any
// case); a config.ini that is a symbolic link stays one, its target is what changes. Files
// are replaced in one step and, on POSIX, readable by their owner only. The private key is
// never printed and nothing is logged.
#pragma once

#include <string>
#include <string_view>

namespace qex::check {

struct KeygenResult {
  int status = 0;       // 0 on success, 1 on any failure or refusal
  std::string report;   // on success: what was written and the next three steps
  std::string failure;  // otherwise one line: what went wrong, what was left unchanged
};

// Works in folder (UTF-8; "" for the working folder).
KeygenResult makeKeys(const std::string& folder, bool force);

// makeKeys in the working folder, the report on standard output or the failure line on the
// error stream; returns the exit status.
int runKeygen(bool force);

// config.ini as the package ships it (line feeds only).
std::string_view configTemplate();

}  // namespace qex::check
