#include "desktop/desktop.h"
namespace desktop {
std::unique_ptr<Desktop> openDesktop() { return nullptr; }
}  // namespace desktop
