/*
 * Keeps count of the connections a server holds and decides whether one more fits, in total and
 * within its caller's share. A helper reserves places with hold_for_batch, and hand turns each
 * into an entry keyed by descriptor; take_handed then yields that entry for enter, which counts
 * the connection. SharePlace, Connection and InHand each give back what they hold through a
 * pointer to the Admission, so it must outlive them. The counts are guarded by m_, and giving back
 * locks it too, so such objects are released outside the lock.
 */
#include "local_interface/admission.hpp"

#include <algorithm>
#include <utility>

namespace zilvane::http {
namespace {

bool same_ends(const ConnectionEnds& a, const ConnectionEnds& b) {
  return a.remote_addr == b.remote_addr && a.remote_port == b.remote_port && a.local_addr == b.local_addr &&
         a.local_port == b.local_port;
}

}  // namespace

// For 100 connections one share may hold 25 and all shares together 50. The minimum of 1 keeps
// small limits usable: 3 / 4 would be 0 and refuse every share.
Admission::Admission(unsigned max_connections, bool lookups_apart)
    : max_connections_(max_connections),
      lookups_apart_(lookups_apart),
      per_share_(std::max(max_connections / 4, 1u)),
      all_shares_(std::max(max_connections / 2, 1u)) {}

Admission::~Admission() {
  std::unordered_map<int, Handed> left;
  {
    // Swapped out so that the entries are destroyed after the lock is released; their places lock
    // m_ as they go back.
    std::lock_guard l(m_);
    left.swap(handed_);
  }
}

// ---- the objects that hold counts ----

Admission::SharePlace::SharePlace(SharePlace&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), share_(o.share_) {}

Admission::SharePlace& Admission::SharePlace::operator=(SharePlace&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = std::exchange(o.owner_, nullptr);
    share_ = o.share_;
  }
  return *this;
}

// A null owner means nothing is held. Clearing it before the call makes a second reset, or one on
// a moved-from object, do nothing.
void Admission::SharePlace::reset() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->give_back_place(share_);
}

Admission::Connection::Connection(Connection&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), place_(std::move(o.place_)) {}

Admission::Connection& Admission::Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = std::exchange(o.owner_, nullptr);
    place_ = std::move(o.place_);
  }
  return *this;
}

void Admission::Connection::reset() {
  place_.reset();
  if (auto* owner = std::exchange(owner_, nullptr)) owner->leave();
}

Admission::InHand::InHand(InHand&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), size_(std::exchange(o.size_, 0)) {}

Admission::InHand& Admission::InHand::operator=(InHand&& o) noexcept {
  if (this != &o) {
    give_back(size_);
    owner_ = std::exchange(o.owner_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void Admission::InHand::give_back(std::size_t n) {
  // Capped at what is still held, because hand may already have used up some of the places.
  n = std::min(n, size_);
  if (owner_ == nullptr || n == 0) return;
  size_ -= n;
  std::lock_guard l(owner_->m_);
  owner_->in_hand_ -= n;
}

void Admission::give_back_place(Share share) {
  std::lock_guard l(m_);
  --shared_;
  // Empty shares are erased, so the map does not grow with past callers and its size is the number
  // of shares in use.
  if (--shares_[share] == 0) shares_.erase(share);
}

void Admission::leave() {
  std::lock_guard l(m_);
  --connections_;
}

// ---- judging ----

// Whether the server holds all the connections it may: those the library
// has, those a helper has handed to it and those the helpers have accepted
// and not yet judged (where lookups have no room of their own).
bool Admission::full_locked() const {
  const std::size_t held = connections_ + handed_.size() + (lookups_apart_ ? 0 : in_hand_);
  return held >= max_connections_;
}

bool Admission::room_in_locked(Share share) const {
  const auto it = shares_.find(share);
  const unsigned held = it == shares_.end() ? 0 : it->second;
  return held < per_share_ && shared_ < all_shares_;
}

Admission::SharePlace Admission::take_place_locked(Share share) {
  ++shares_[share];
  ++shared_;
  return SharePlace(this, share);
}

// Reserves nothing, so the answer can be out of date by the time enter judges again. Without a
// share only the total limit applies.
bool Admission::would_admit(std::optional<Share> share) const {
  if (share == kCallerGone) return false;
  std::lock_guard l(m_);
  return !full_locked() && (!share || room_in_locked(*share));
}

Admission::Entered Admission::enter(std::optional<Share> share, std::optional<Handed> handed) {
  Entered e;
  std::lock_guard l(m_);
  if (handed && handed->place) {
    // Its place was taken as the helper judged it.
    e.connection.place_ = std::move(handed->place);
    e.admitted = true;
  } else if (full_locked()) {
    // Admitted by two threads at once for the last place.
    e.admitted = false;
  } else if (share) {
    // Judged again: another event thread may have filled the share since
    // the accept.
    e.admitted = *share != kCallerGone && room_in_locked(*share);
    if (e.admitted) e.connection.place_ = take_place_locked(*share);
  } else {
    e.admitted = true;
  }
  // Refused connections are counted too: the returned Connection carries the owner either way, and
  // its reset takes one off again.
  ++connections_;
  e.connection.owner_ = this;
  return e;
}

Admission::InHand Admission::hold_for_batch(unsigned helpers, unsigned batch) {
  std::lock_guard l(m_);
  const std::size_t held = connections_ + handed_.size() + in_hand_;
  const std::size_t room = held < max_connections_ ? max_connections_ - held : 0;
  // Each helper gets at most its part of half the free room: with 80 places free, 4 helpers and a
  // batch of 16 it is 80 / 8 = 10. At least 1 is held even when the server is full; with 0, a
  // helper's loop would accept nothing and spin.
  const std::size_t most = std::clamp<std::size_t>(room / (2 * std::max(helpers, 1u)), 1, std::max(batch, 1u));
  in_hand_ += most;
  return InHand(this, most);
}

bool Admission::hand(int fd, const ConnectionEnds& ends, std::optional<Share> share, InHand* from) {
  std::optional<Handed> replaced;  // given back after the lock
  std::lock_guard l(m_);
  // Given up before the limit is checked, or the connection would count twice: with a limit of
  // 100, 99 others and this one in hand would look full. Changed directly because give_back would
  // lock m_ again.
  if (from != nullptr && from->owner_ == this && from->size_ > 0) {
    --from->size_;  // from here counted as handed, or not at all
    --in_hand_;
  }
  if (share == kCallerGone || full_locked() || (share && !room_in_locked(*share))) return false;
  Handed h{ends, share, {}, std::chrono::steady_clock::now()};
  if (share) h.place = take_place_locked(*share);
  // An entry already under this number is left from an earlier connection, since the system reuses
  // descriptor numbers.
  if (const auto it = handed_.find(fd); it != handed_.end()) {
    replaced = std::move(it->second);
    handed_.erase(it);
  }
  handed_.emplace(fd, std::move(h));
  return true;
}

std::optional<Admission::Handed> Admission::take_handed(int fd, const ConnectionEnds& ends) {
  std::optional<Handed> taken;  // a stale entry is given back after the lock
  bool same = false;
  {
    std::lock_guard l(m_);
    const auto it = handed_.find(fd);
    if (it == handed_.end()) return std::nullopt;
    // The number alone does not identify a connection, so both ends must match. An entry that does
    // not match is removed all the same, and the caller is told there was none.
    same = same_ends(it->second.ends, ends);
    taken = std::move(it->second);
    handed_.erase(it);
  }
  if (!same) return std::nullopt;
  return taken;
}

void Admission::drop_handed(int fd, const ConnectionEnds& ends) {
  std::optional<Handed> dropped;
  std::lock_guard l(m_);
  if (const auto it = handed_.find(fd); it != handed_.end() && same_ends(it->second.ends, ends)) {
    dropped = std::move(it->second);
    handed_.erase(it);
  }
}

void Admission::drop_stale_handed(std::chrono::steady_clock::duration after) {
  const auto before = std::chrono::steady_clock::now() - after;
  // Declared before the lock guard and so destroyed after it, when the places can lock m_ to go
  // back.
  std::vector<Handed> dropped;
  std::lock_guard l(m_);
  for (auto it = handed_.begin(); it != handed_.end();) {
    if (it->second.at < before) {
      dropped.push_back(std::move(it->second));
      it = handed_.erase(it);
    } else {
      ++it;
    }
  }
}

Admission::Counts Admission::counts() const {
  std::lock_guard l(m_);
  return {connections_, shared_, shares_.size(), handed_.size(), in_hand_};
}

}  // namespace zilvane::http
