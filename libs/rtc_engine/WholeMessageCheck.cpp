#include "libs/rtc_engine/WholeMessageCheck.h"

namespace jq {

WholeMessageCheck::Verdict WholeMessageCheck::Check(std::size_t size) {
  Verdict verdict;
  if (!open_) {
    if (size <= kMaxMessageBytes) {
      verdict.take = true;
      return verdict;
    }
    open_ = Refused();
  }
  open_->bytes += size;
  ++open_->pieces;
  // Only a message's last piece can be within the maximum.
  if (size <= kMaxMessageBytes) verdict.refused = Flush();
  return verdict;
}

std::optional<WholeMessageCheck::Refused> WholeMessageCheck::Flush() {
  std::optional<Refused> refused;
  refused.swap(open_);
  return refused;
}

}  // namespace jq
