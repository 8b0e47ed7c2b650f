// `vexil --keygen [--force]`: makes the trader's API key pair in the working folder, so that
// nobody has to run OpenSSL or join PEM lines by hand.
//
// The private key's one-line body goes into secretkey= of config.ini (a missing config.ini is
// made from the package's template; an existing one keeps every other byte), the public key
// into public.pem beside it. An existing key is replaced only with force: a non-empty
// secretkey, or a key the reader cannot take (over several lines, with its PEM marker lines,
// on the line below secretkey=), whose lines force removes. The old file then stays as
// config.ini.bak, or config.ini.bak.1, .2, ... when that is taken, and an old public.pem as
// public.pem.bak (.1, .2, ...): a backup is never replaced. public.pem is written first, so
// a failure leaves config.ini as it was (and public.pem is put back). A config.ini that is a
// symbolic link stays one, its target is what changes. Beside a config.ini.txt (and no
// config.ini) it stops and asks for the rename first.
//
// One run at a time in a folder: it holds an os::FileLock on keygen.lock (left in place) from
// its first read to its last write, and a second run meanwhile is refused. At the end it reads
// both files back and checks that public.pem belongs to the key in config.ini. Every file it
// writes is owner only (os.h). The private key, and any text of config.ini, is never printed;
// nothing is logged.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qex::check {

struct KeygenResult {
  int status = 0;       // 0 on success, 1 on any failure or refusal
  std::string report;   // on success: what was written and the next three steps
  std::string failure;  // otherwise one line: what went wrong, what was left unchanged
};

// The files --keygen writes in its folder, backups aside.
inline constexpr std::array<std::string_view, 3> kKeygenFiles = {"config.ini", "public.pem",
                                                                 "keygen.lock"};

// Works in folder (UTF-8; "" for the working folder).
KeygenResult makeKeys(const std::string& folder, bool force);

// makeKeys in the working folder, the report on standard output or the failure line on the
// error stream; returns the exit status.
int runKeygen(bool force);

// config.ini as the package ships it (line feeds only).
std::string_view configTemplate();

}  // namespace qex::check
