/*
 * Reserves bytes by compare-and-swap, so concurrent charges cannot together pass the bound.
 */
#include "libs/rtc_engine/DataChannelSendBudget.h"

namespace jq {

bool DataChannelSendBudget::Charge(std::size_t charge) {
  std::size_t held = held_.load();
  do {
    // The first test keeps the unsigned subtraction from wrapping; held + charge could overflow.
    if (charge > bound_ || held > bound_ - charge) return false;
  } while (!held_.compare_exchange_weak(held, held + charge));
  ++messages_;
  return true;
}

void DataChannelSendBudget::Refund(std::size_t charge, std::size_t messages) {
  held_.fetch_sub(charge);
  messages_.fetch_sub(messages);
}

}  // namespace jq
