// The scheduler task: every second (end to start), the order part then the query part.
#pragma once

namespace qex {

// Starts the task on its own thread; it runs until the process ends.
void startScheduler();

}  // namespace qex
