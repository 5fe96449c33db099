/*
 * Counts connections in all and per address under one lock, and ties each count to a Slot. Admit
 * raises both counts and hands out the Slot, whose destruction or overwriting lowers them again
 * through Release. A Slot shares ownership of the bounds, so they last as long as any Slot does;
 * the object must itself be held by a shared_ptr for Admit to work.
 */
#include "net/ConnectionBounds.h"

#include <utility>

namespace Zephorama::GAMESERVER {

ConnectionBounds::Slot::Slot(std::shared_ptr<ConnectionBounds> bounds, std::string address)
    : bounds_(std::move(bounds)), address_(std::move(address)) {}

ConnectionBounds::Slot::Slot(Slot&& other) noexcept
    : bounds_(std::move(other.bounds_)), address_(std::move(other.address_)) {
  // A moved-from string's value is unspecified, so it is emptied; the moved-from pointer is
  // already null.
  other.address_.clear();
}

ConnectionBounds::Slot& ConnectionBounds::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    bounds_ = std::move(other.bounds_);
    address_ = std::move(other.address_);
    other.address_.clear();
  }
  return *this;
}

ConnectionBounds::Slot::~Slot() { Release(); }

void ConnectionBounds::Slot::Release() {
  if (bounds_) bounds_->Release(address_);
  bounds_.reset();
  address_.clear();
}

ConnectionBounds::ConnectionBounds(Limits limits) : limits_(limits) {}

ConnectionBounds::Decision ConnectionBounds::Admit(const std::string& address) {
  Decision decision;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = per_address_.find(address);
    decision.in_all = in_all_;
    decision.of_address = found == per_address_.end() ? 0 : found->second;
    if (decision.of_address >= limits_.per_address) {
      decision.admission = Admission::kOverAddress;
      return decision;
    }
    // Decision starts as kOverAll, so this return needs no assignment.
    if (decision.in_all >= limits_.in_all) return decision;
    ++in_all_;
    ++per_address_[address];
  }
  decision.admission = Admission::kAdmitted;
  decision.slot = Slot(shared_from_this(), address);
  return decision;
}

void ConnectionBounds::Release(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = per_address_.find(address);
  if (found == per_address_.end()) return;
  // Dropping an address at zero keeps the map to addresses with counted connections.
  if (--found->second == 0) per_address_.erase(found);
  --in_all_;
}

}  // namespace Zephorama::GAMESERVER
