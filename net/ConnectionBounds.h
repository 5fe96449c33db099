#pragma once
// The players' server's count of its connections, in all and per remote
// address, from the accept to the close of each connection's descriptor. A
// connection over either bound is refused before it costs more than its
// accept, so that no peer, with or without a play token, can take the
// descriptors the engine and the indexer link need. The server may make room
// under the bound in all (by cutting a connection that holds no seat), never
// under the bound of an address.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Zephorama::GAMESERVER {

class ConnectionBounds : public std::enable_shared_from_this<ConnectionBounds> {
 public:
  struct Limits {
    std::size_t in_all = 0;
    std::size_t per_address = 0;
  };

  enum class Admission { kAdmitted, kOverAll, kOverAddress };

  // Holds one admitted connection's place until it is destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

    // The address the connection is counted under; empty once given back.
    const std::string& address() const { return address_; }

   private:
    friend class ConnectionBounds;
    Slot(std::shared_ptr<ConnectionBounds> bounds, std::string address);
    void Release();

    std::shared_ptr<ConnectionBounds> bounds_;
    std::string address_;
  };

  struct Decision {
    Admission admission = Admission::kOverAll;
    Slot slot;                      // held when admitted
    std::size_t in_all = 0;         // connections counted when decided
    std::size_t of_address = 0;
  };

  explicit ConnectionBounds(Limits limits);

  const Limits& limits() const { return limits_; }

  // Counts a connection from `address` when both bounds leave room for it.
  // The address's bound is looked at first: kOverAll means the address
  // itself has room.
  Decision Admit(const std::string& address);

 private:
  void Release(const std::string& address);

  const Limits limits_;
  std::mutex lock_;
  std::size_t in_all_ = 0;                            // guarded by lock_
  std::map<std::string, std::size_t> per_address_;  // guarded by lock_
};

}  // namespace Zephorama::GAMESERVER
