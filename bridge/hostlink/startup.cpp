#include "bridge/hostlink/startup.h"
namespace qex {
int runVexil() { return 0; }
}  // namespace qex
