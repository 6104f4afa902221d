// Which connections a server lets in: at most `max_connections` at once,
// and, for callers that have a share (a user's), at most a quarter of them
// per share and half for all shares together; the other half stays for
// callers who always find room.
//
// Every count is held by an object and given back when it is destroyed: a
// connection the library holds (Connection), a share's place (SharePlace),
// the places a helper holds for the connections it is accepting (InHand)
// and a connection handed to the library until an event thread takes it
// up. Whatever path a connection takes, the counts return to zero once its
// objects are gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "local_interface/http_server.hpp"

namespace zilvane::http {

using Share = std::uint64_t;

// The share of a connection whose caller could not be looked up at all: a
// share of its own, so that a failed lookup never makes a caller one who
// always finds room.
inline constexpr Share kUntold = ~Share{0};

class Admission {
 public:
  // `lookups_apart`: the connections being looked up have a room of their
  // own, not counted here (see held_for_lookups).
  Admission(unsigned max_connections, bool lookups_apart);
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // One connection's place in its share.
  class SharePlace {
   public:
    SharePlace() = default;
    SharePlace(SharePlace&& o) noexcept;
    SharePlace& operator=(SharePlace&& o) noexcept;
    ~SharePlace() { reset(); }
    void reset();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Admission;
    SharePlace(Admission* owner, Share share) : owner_(owner), share_(share) {}
    Admission* owner_ = nullptr;
    Share share_ = 0;
  };

  // A connection the library holds, counted until destroyed, with its
  // share's place when it has one.
  class Connection {
   public:
    Connection() = default;
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    ~Connection() { reset(); }
    void reset();

   private:
    friend class Admission;
    Admission* owner_ = nullptr;
    SharePlace place_;
  };

  // Places a helper holds for connections it is accepting, each counted
  // until it is judged (hand) or given back.
  class InHand {
   public:
    InHand() = default;
    InHand(InHand&& o) noexcept;
    InHand& operator=(InHand&& o) noexcept;
    ~InHand() { give_back(size_); }
    std::size_t size() const { return size_; }
    void give_back(std::size_t n);

   private:
    friend class Admission;
    InHand(Admission* owner, std::size_t n) : owner_(owner), size_(n) {}
    Admission* owner_ = nullptr;
    std::size_t size_ = 0;
  };

  // Whether a connection of `share` (none: a caller who always finds
  // room) would be let in now; nothing is counted.
  bool would_admit(std::optional<Share> share) const;

  // A connection the library has taken up, counted from here on. Not
  // `admitted` (to be closed at once) when there is no room for it, or its
  // caller has gone. `handed` is what a helper held for it, if it handed it.
  struct Entered {
    Connection connection;
    bool admitted = false;
  };
  struct Handed {
    ConnectionEnds ends;
    std::optional<Share> share;
    SharePlace place;  // held by the helper that judged it
    std::chrono::steady_clock::time_point at;
  };
  Entered enter(std::optional<Share> share, std::optional<Handed> handed = std::nullopt);

  // For a helper's next batch: places up to `batch`, no more than a share
  // of those left among `helpers`, so that an event thread still finds room
  // for the owner's connection meanwhile (at least one).
  InHand hold_for_batch(unsigned helpers, unsigned batch);

  // A connection a helper accepted and looked up, judged as enter would;
  // when let in, its place is held until an event thread takes it up
  // (take_handed), it is dropped, or it goes stale. One taken from `from`.
  bool hand(int fd, const ConnectionEnds& ends, std::optional<Share> share, InHand* from = nullptr);
  // What was held for the connection on `fd`, when these are its ends: an
  // entry left by a connection the library could not take (its number
  // given again) is dropped when found.
  std::optional<Handed> take_handed(int fd, const ConnectionEnds& ends);
  // The library did not take it.
  void drop_handed(int fd, const ConnectionEnds& ends);
  // The library may drop a connection handed to it before an event thread
  // sees it: what was held for it is given back after `after`.
  void drop_stale_handed(std::chrono::steady_clock::duration after);

  // The counts, for tests.
  struct Counts {
    std::size_t connections = 0;
    std::size_t shared = 0;
    std::size_t shares = 0;  // shares holding a place
    std::size_t handed = 0;
    std::size_t in_hand = 0;
    bool operator==(const Counts&) const = default;
  };
  Counts counts() const;

 private:
  bool full_locked() const;
  bool room_in_locked(Share share) const;
  SharePlace take_place_locked(Share share);
  void give_back_place(Share share);
  void leave();

  const unsigned max_connections_;
  const bool lookups_apart_;
  // What one share, and all shares together, may hold.
  const unsigned per_share_;
  const unsigned all_shares_;

  mutable std::mutex m_;
  std::size_t connections_ = 0;
  std::unordered_map<Share, unsigned> shares_;  // places held, by share
  unsigned shared_ = 0;                         // by all shares together
  std::unordered_map<int, Handed> handed_;      // by socket
  std::size_t in_hand_ = 0;
};

}  // namespace zilvane::http
