#include "bridge/orders/order_batch.h"
namespace qex {
void doOrderTask() {}
}  // namespace qex
