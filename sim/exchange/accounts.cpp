#include "sim/exchange/accounts.h"

#include "sim/exchange/sim.h"

namespace exsim {

void Accounts::reset() {
  *this = Accounts();
}

#define STUB(f)                                        \
  HttpResponse f(AccountCall&) {                       \
    return errorResponse(400, -1000, "not available"); \
  }
STUB(spotAccount)
STUB(spotOrder)
STUB(marginOrder)
STUB(marginAccount)
STUB(isolatedAccount)
STUB(walletBalance)
STUB(dust)
STUB(marginTransfer)
STUB(isolatedTransfer)
STUB(futuresOrder)
STUB(futuresAccount)
STUB(deliveryOrder)
STUB(deliveryAccount)
STUB(positionMode)
std::string stateJson(Sim&) {
  return "{}";
}

}  // namespace exsim
