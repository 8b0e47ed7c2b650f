#include "bridge/hostlink/startup.h"

int main() { return qex::runVexil(); }
