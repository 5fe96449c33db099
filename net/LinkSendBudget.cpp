/*
 * Counts one link's unsent bytes without a lock, by compare-and-swap, so that concurrent charges
 * together cannot pass the bound.
 */
#include "net/LinkSendBudget.h"

namespace Zephorama::GAMESERVER {

bool LinkSendBudget::Charge(std::size_t bytes) {
  std::size_t held = held_.load();
  do {
    // Written as a subtraction because held + bytes could wrap round; the first test keeps bound_
    // - bytes from going below zero.
    if (bytes > bound_ || held > bound_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

void LinkSendBudget::Refund(std::size_t bytes) { held_.fetch_sub(bytes); }

}  // namespace Zephorama::GAMESERVER
