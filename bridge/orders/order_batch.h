// Order batches from the terminal: polled, routed line by line, reported.
#pragma once
namespace qex {
// One call per scheduler cycle: ten polls, at most one batch after each.
void doOrderTask();
}  // namespace qex
