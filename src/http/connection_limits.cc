/*
 * Admits connections against bounds per address, per network and in total, and when the total is
 * reached takes back the place of the connection idle longest. Take counts a connection and fills
 * a ConnectionPlace, through which the owner reports Idle and Busy and finally calls Release. The
 * counts are guarded by mu_, while idle slots hang in sharded lists with a lock each, so turning
 * idle or busy does not touch mu_. Code that needs both locks takes mu_ first, then the list's.
 */
#include "http/connection_limits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace gnss {

std::size_t ConnectionBoundOf(std::size_t descriptor_limit, std::size_t reserve) {
  // The reserve takes at most half: a limit of 1024 less 100 gives 924, but 100 less 80 gives 50.
  // The subtraction therefore cannot wrap.
  return descriptor_limit - std::min(reserve, descriptor_limit / 2);
}

std::string CountedNetworkOf(std::string_view host) {
  // A zone index ("fe80::1%eth0") names our interface, not the peer.
  const std::string text(host.substr(0, host.find('%')));
  unsigned char v4[4];
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), v4) != 1) {
    // A host that parses as neither family becomes its own key, unchanged.
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(host);
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) {
      // Clears bytes 6 to 15, leaving the first 48 bits, so the addresses of one /48 share a
      // count.
      std::fill(std::begin(v6.s6_addr) + 6, std::end(v6.s6_addr), 0);
      char out[INET6_ADDRSTRLEN];
      if (inet_ntop(AF_INET6, &v6, out, sizeof out) == nullptr) return std::string(host);
      return std::string(out) + "/48";
    }
    // A mapped address carries the IPv4 one in its last four bytes, so such a peer counts in the
    // same /24 as over a plain IPv4 socket.
    std::copy(std::begin(v6.s6_addr) + 12, std::end(v6.s6_addr), v4);
  }
  v4[3] = 0;
  char out[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, v4, out, sizeof out) == nullptr) return std::string(host);
  return std::string(out) + "/24";
}

ConnectionPlace& ConnectionPlace::operator=(ConnectionPlace&& other) noexcept {
  if (this != &other) {
    // The place held so far goes back first; overwriting it would destroy a slot that is still
    // counted and perhaps still linked.
    Release();
    limits_ = std::move(other.limits_);
    slot_ = std::move(other.slot_);
    idle_ = std::exchange(other.idle_, false);
  }
  return *this;
}

void ConnectionPlace::OnReclaim(std::function<void()> close) {
  // Stored without a lock, so it has to be set while the place is not idle: once listed, another
  // thread may move the function out.
  if (slot_) slot_->reclaim = std::move(close);
}

void ConnectionPlace::Idle(std::chrono::steady_clock::time_point now) {
  // A second Idle in a row keeps the first time, and with it the connection's age.
  if (!limits_ || idle_) return;
  idle_ = true;
  limits_->Idle(*slot_, now);
}

bool ConnectionPlace::Busy() {
  if (!limits_ || !idle_) return true;
  idle_ = false;
  // False means the place was taken back while idle. Only the first Busy after an Idle can tell,
  // as idle_ is now cleared.
  return limits_->Busy(*slot_);
}

void ConnectionPlace::Release() {
  if (!limits_) return;
  // Must come before the slot is destroyed, because the idle list links to it by raw pointer.
  // Clearing limits_ then makes a second Release do nothing.
  limits_->Give(*slot_);
  limits_.reset();
  slot_.reset();
  idle_ = false;
}

// Zeros are raised to 1, which also gives Take's modulo a list to pick. The clamp reads
// total_bound_, so that member must be initialised before per_network_.
ConnectionLimits::ConnectionLimits(std::size_t per_address, std::size_t per_network, std::size_t total,
                                   std::size_t shards)
    : per_address_(std::max<std::size_t>(per_address, 1)),
      total_bound_(std::max<std::size_t>(total, 1)),
      per_network_(std::clamp<std::size_t>(per_network, 1, total_bound_)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(shards, 1); ++i) idle_.push_back(std::make_unique<IdleList>());
}

ConnectionLimits::Refusal ConnectionLimits::Take(std::string address, std::string network, ConnectionPlace& place,
                                                 std::size_t shard) {
  auto slot = std::make_unique<ConnectionSlot>();
  slot->address = std::move(address);
  slot->network = std::move(network);
  slot->shard = shard % idle_.size();
  // Filled under the lock but called after it, so a callback that releases a place does not
  // deadlock on mu_.
  std::function<void()> reclaim;
  {
    std::lock_guard lock(mu_);
    // A bound as large as the server's is left to the server's, which
    // makes room by closing an idle connection.
    auto from_address = from_address_.find(slot->address);
    if (per_address_ < total_bound_ && from_address != from_address_.end() && from_address->second >= per_address_) {
      return Refusal::kAddress;
    }
    auto from_network = from_network_.find(slot->network);
    if (per_network_ < total_bound_ && from_network != from_network_.end() && from_network->second >= per_network_) {
      return Refusal::kNetwork;
    }
    // Comes after the other two tests, so a peer over its own bound cannot push out someone else's
    // idle connection. The count drops by one here and rises again below, staying at the bound.
    if (open_ >= total_bound_) {
      // Keeps the found list locked to the end of this block, so its head cannot turn busy before
      // it is marked as reclaimed.
      std::unique_lock<std::mutex> held;
      ConnectionSlot* oldest = OldestIdleLocked(held);
      if (oldest == nullptr) return Refusal::kTotal;
      reclaim = ReclaimLocked(*idle_[oldest->shard], *oldest);
    }
    ++from_address_[slot->address];
    ++from_network_[slot->network];
    ++open_;
  }
  // The place is free from here on; its connection closes on its own loop.
  if (reclaim) reclaim();
  // The place shares ownership, so the limits outlive it; this object must itself be held by a
  // shared_ptr.
  place = ConnectionPlace(shared_from_this(), std::move(slot));
  return Refusal::kNone;
}

std::size_t ConnectionLimits::ReclaimIdle(std::chrono::steady_clock::time_point idle_before) {
  std::vector<std::function<void()>> reclaims;
  {
    std::lock_guard lock(mu_);
    // Tested once, not per turn: with a bound of 100 and 51 open, every connection idle long
    // enough goes, even far below 50.
    if (open_ <= total_bound_ / 2) return 0;
    for (;;) {
      // Declared inside the loop so that it unlocks each turn; the next search locks every list
      // again and would deadlock on one still held.
      std::unique_lock<std::mutex> held;
      ConnectionSlot* oldest = OldestIdleLocked(held);
      if (oldest == nullptr || oldest->idle_since > idle_before) break;
      reclaims.push_back(ReclaimLocked(*idle_[oldest->shard], *oldest));
    }
  }
  for (auto& reclaim : reclaims) {
    if (reclaim) reclaim();
  }
  return reclaims.size();
}

ConnectionSlot* ConnectionLimits::OldestIdleLocked(std::unique_lock<std::mutex>& held) {
  // A list's head only leaves (busy again) and new ones join at the tails
  // with later times, so the oldest head seen is still the oldest if it is
  // still its list's head once that list is locked again.
  for (;;) {
    IdleList* best = nullptr;
    ConnectionSlot* head = nullptr;
    for (auto& list : idle_) {
      std::lock_guard lock(list->mu);
      if (list->head != nullptr && (head == nullptr || list->head->idle_since < head->idle_since)) {
        best = list.get();
        head = list->head;
      }
    }
    if (best == nullptr) return nullptr;
    // The head may turn busy between the two locks but is not destroyed, since Give waits for mu_,
    // which the callers hold.
    held = std::unique_lock(best->mu);
    if (best->head == head) return head;
    held.unlock();
  }
}

void ConnectionLimits::Idle(ConnectionSlot& slot, std::chrono::steady_clock::time_point now) {
  IdleList& list = *idle_[slot.shard];
  std::lock_guard lock(list.mu);
  // Listing it again would let it be reclaimed and counted down twice.
  if (slot.reclaimed) return;
  // Appended, so the list stays in the order of its times: a thread that
  // read its clock before another took the lock counts from the other's time.
  slot.idle_since = list.tail != nullptr ? std::max(now, list.tail->idle_since) : now;
  slot.prev = list.tail;
  slot.next = nullptr;
  if (list.tail != nullptr) {
    list.tail->next = &slot;
  } else {
    list.head = &slot;
  }
  list.tail = &slot;
  slot.listed = true;
  ++list.count;
}

bool ConnectionLimits::Busy(ConnectionSlot& slot) {
  IdleList& list = *idle_[slot.shard];
  std::lock_guard lock(list.mu);
  if (slot.reclaimed) return false;
  UnlinkLocked(list, slot);
  return true;
}

void ConnectionLimits::UnlinkLocked(IdleList& list, ConnectionSlot& slot) {
  // Give also passes busy slots, whose null links would otherwise reset the list's head and tail
  // and lose its members.
  if (!slot.listed) return;
  (slot.prev != nullptr ? slot.prev->next : list.head) = slot.next;
  (slot.next != nullptr ? slot.next->prev : list.tail) = slot.prev;
  slot.prev = slot.next = nullptr;
  slot.listed = false;
  --list.count;
}

void ConnectionLimits::CountDownLocked(const ConnectionSlot& slot) {
  for (auto [table, key] : {std::pair{&from_address_, &slot.address}, std::pair{&from_network_, &slot.network}}) {
    auto it = table->find(*key);
    // Erased at zero, so the tables hold only peers with open connections.
    if (it != table->end() && --it->second == 0) table->erase(it);
  }
  --open_;
}

std::function<void()> ConnectionLimits::ReclaimLocked(IdleList& list, ConnectionSlot& slot) {
  UnlinkLocked(list, slot);
  CountDownLocked(slot);
  // Written under both locks, so Idle and Busy may read it under the list's and Give under mu_.
  slot.reclaimed = true;
  // Its owner touches it no more but to end: the function leaves with the place.
  return std::move(slot.reclaim);
}

void ConnectionLimits::Give(ConnectionSlot& slot) {
  std::lock_guard lock(mu_);
  if (slot.reclaimed) return;  // counted down when it was taken back
  IdleList& list = *idle_[slot.shard];
  std::lock_guard list_lock(list.mu);
  UnlinkLocked(list, slot);
  CountDownLocked(slot);
}

std::size_t ConnectionLimits::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t ConnectionLimits::OpenFrom(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = from_address_.find(key);
  return it == from_address_.end() ? 0 : it->second;
}

std::size_t ConnectionLimits::OpenIn(const std::string& network) const {
  std::lock_guard lock(mu_);
  auto it = from_network_.find(network);
  return it == from_network_.end() ? 0 : it->second;
}

std::size_t ConnectionLimits::IdleCount() const {
  // Lists are locked in turn, so under load the sum is no snapshot of one moment.
  std::size_t n = 0;
  for (const auto& list : idle_) {
    std::lock_guard lock(list->mu);
    n += list->count;
  }
  return n;
}

}  // namespace gnss
