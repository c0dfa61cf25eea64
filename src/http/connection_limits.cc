#include "http/connection_limits.h"

#include <algorithm>
#include <utility>

namespace gnss {

std::size_t ConnectionBoundOf(std::size_t descriptor_limit, std::size_t reserve) {
  return descriptor_limit - std::min(reserve, descriptor_limit / 2);
}

ConnectionPlace& ConnectionPlace::operator=(ConnectionPlace&& other) noexcept {
  if (this != &other) {
    Release();
    limits_ = std::move(other.limits_);
    key_ = std::move(other.key_);
  }
  return *this;
}

void ConnectionPlace::Release() {
  if (!limits_) return;
  limits_->Give(key_);
  limits_.reset();
}

ConnectionLimits::ConnectionLimits(std::size_t per_address, std::size_t total)
    : per_address_(std::max<std::size_t>(per_address, 1)), total_bound_(std::max<std::size_t>(total, 1)) {}

ConnectionLimits::Refusal ConnectionLimits::Take(const std::string& key, ConnectionPlace& place) {
  {
    std::lock_guard lock(mu_);
    if (open_ >= total_bound_) return Refusal::kTotal;
    std::size_t& from_key = per_key_[key];
    if (from_key >= per_address_) return Refusal::kAddress;
    ++from_key;
    ++open_;
  }
  place = ConnectionPlace(shared_from_this(), key);
  return Refusal::kNone;
}

void ConnectionLimits::Give(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = per_key_.find(key);
  if (it == per_key_.end()) return;
  if (--it->second == 0) per_key_.erase(it);
  --open_;
}

std::size_t ConnectionLimits::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t ConnectionLimits::OpenFrom(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = per_key_.find(key);
  return it == per_key_.end() ? 0 : it->second;
}

}  // namespace gnss
