#include "bridge/hostlink/state.h"

namespace qex {

CircularQueue cmdq(100);
CircularQueue cmdOrderQ(100);
std::atomic<int64_t> WUSED{0};
int64_t timezone_offset = 0;
std::shared_ptr<exchange::Client> Spotclient;
std::shared_ptr<exchange::Client> Futureclient;
std::shared_ptr<exchange::Client> Deleveryclient;
exchange::Endpoints endpoints;

}  // namespace qex
