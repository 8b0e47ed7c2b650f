// The answer watch of `vexil --rehearse`: every answer it receives is checked against the
// fields vexil's readers take from it, by the same records those readers use where they
// have one (account snapshots, the margin pairs). A field that is missing, or of another kind
// than vexil reads, is named with the request's path and the field's place, so that a change
// at the exchange shows on its first day rather than as an odd reply to the terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qex::check {

// What is wrong with a successful answer (status below 400) of method and path, each as
// "<field place> is missing" or "<field place> is <kind>, vexil reads <kind>" ("symbols[0]
// .filters[1].stepSize is missing"); at most a few. Empty when the answer holds what vexil
// reads, or when vexil reads nothing of that path.
std::vector<std::string> watchAnswer(std::string_view method, std::string_view path,
                                     std::string_view body);

// The names of an answer's fields, for the record: an object's keys; a list's length and the
// keys of its first element ("[1100 x 12 values]", "[3 x {symbol,price}]"). Never a value.
std::string fieldNames(std::string_view body);

}  // namespace qex::check
