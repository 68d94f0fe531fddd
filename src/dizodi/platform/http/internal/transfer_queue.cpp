/*
 * Counts running transfers by host and in total, and holds the requests that find no room. A
 * request refused by admit goes to wait, and next later hands it out or expire drops it. Both
 * admit and next count a request as running, which a release must undo once it ends. running_ and
 * waiting_ are the totals over the entries of hosts_, so a change to an entry changes them too.
 * Nothing here locks, so calls must not overlap.
 */
#include "dizodi/platform/http/internal/transfer_queue.h"

#include <algorithm>
#include <utility>

namespace dizodi::platform::detail {

std::string_view hostKey(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  // The authority runs to the first "/", "?" or "#"; the user information
  // ends at its last "@".
  const char* const begin = url.data() + scheme + 3;
  const char* const end = url.data() + url.size();
  const char* host = begin;
  const char* p = begin;
  for (; p != end; ++p) {
    const char c = *p;
    if (c == '/' || c == '?' || c == '#') break;
    if (c == '@') host = p + 1;
  }
  return {host, static_cast<std::size_t>(p - host)};
}

TransferQueue::TransferQueue() : last_(hosts_.end()) {}
TransferQueue::~TransferQueue() = default;

TransferHost* TransferQueue::admit(std::string_view url) {
  if (running_ >= kMaxTotalConnections) return nullptr;
  TransferHost& host = hostOf(url)->second;
  // A newcomer may not overtake requests already waiting for its host, even when a place is free.
  if (!host.waiting.empty() || host.running >= kMaxHostConnections) return nullptr;
  ++host.running;
  ++running_;
  // The pointer stays good while the request runs: map entries do not move, and forgetIdle spares
  // those with a running count.
  return &host;
}

namespace {

// `timeout` after `now`, in the clock's range: a time-out past the clock's end
// ends there, and one below zero is none.
TransferQueue::Clock::time_point deadlineAfter(TransferQueue::Clock::time_point now,
                                               std::chrono::milliseconds timeout) {
  using Clock = TransferQueue::Clock;
  // Compared in milliseconds, since turning a huge time-out into the clock's finer unit could
  // overflow.
  const auto room = std::chrono::floor<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout >= room) return Clock::time_point::max();
  return now + std::max(timeout, std::chrono::milliseconds::zero());
}

}  // namespace

void TransferQueue::wait(HttpRequest request, HttpClient::Completion completion, Clock::time_point now) {
  const auto host = hostOf(request.url);
  // The URL and time-out are read before the request is moved into the queue below.
  const Clock::time_point deadline = deadlineAfter(now, request.timeout);
  host->second.waiting.push_back(Waiting{std::move(request), std::move(completion), deadline, ++sent_});
  ++waiting_;
}

void TransferQueue::release(TransferHost* host) {
  if (!host || host->running == 0) return;
  --host->running;
  --running_;
  // May erase the entry, so `host` must not be used after its last release.
  if (hosts_.size() > kKeptHosts) forgetIdle();
}

std::optional<TransferQueue::Waiting> TransferQueue::next() {
  if (running_ >= kMaxTotalConnections || waiting_ == 0) return std::nullopt;
  auto pick = hosts_.end();
  for (auto it = hosts_.begin(); it != hosts_.end(); ++it) {
    const TransferHost& h = it->second;
    if (h.waiting.empty() || h.running >= kMaxHostConnections) continue;
    // The front of a queue is its oldest request, so comparing fronts is enough. With fronts 3 and
    // 5, 3 wins unless its host is full.
    if (pick == hosts_.end() || h.waiting.front().order < pick->second.waiting.front().order) pick = it;
  }
  if (pick == hosts_.end()) return std::nullopt;
  Waiting w = std::move(pick->second.waiting.front());
  w.host = &pick->second;
  pick->second.waiting.pop_front();
  --waiting_;
  ++pick->second.running;
  ++running_;
  return w;
}

std::vector<HttpClient::Completion> TransferQueue::expire(Clock::time_point now) {
  std::vector<HttpClient::Completion> late;
  for (auto& [key, host] : hosts_) {
    // Stable, so the kept requests stay in sending order, as next needs. A deadline equal to `now`
    // counts as past.
    const auto kept = std::stable_partition(host.waiting.begin(), host.waiting.end(),
                                            [now](const Waiting& w) { return w.deadline > now; });
    for (auto it = kept; it != host.waiting.end(); ++it) late.push_back(std::move(it->completion));
    waiting_ -= static_cast<std::size_t>(host.waiting.end() - kept);
    host.waiting.erase(kept, host.waiting.end());
  }
  // Erases entries, so it must wait until the loop over hosts_ is done.
  forgetIdle();
  return late;
}

std::vector<HttpClient::Completion> TransferQueue::takeAll() {
  std::vector<HttpClient::Completion> all;
  all.reserve(waiting_);
  for (auto& [key, host] : hosts_) {
    for (auto& w : host.waiting) all.push_back(std::move(w.completion));
    host.waiting.clear();
  }
  waiting_ = 0;
  forgetIdle();
  return all;
}

std::optional<TransferQueue::Clock::time_point> TransferQueue::earliestDeadline() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& [key, host] : hosts_) {
    // Time-outs differ, so a later request may expire before the front one and all must be looked
    // at.
    for (const auto& w : host.waiting) {
      if (!earliest || w.deadline < *earliest) earliest = w.deadline;
    }
  }
  return earliest;
}

TransferQueue::Hosts::iterator TransferQueue::hostOf(std::string_view url) {
  // Most requests go where the one before went: a URL that starts with the
  // same scheme and authority, up to where the authority ends, has its key.
  const std::size_t n = lastStart_.size();
  if (last_ != hosts_.end() && url.starts_with(lastStart_) &&
      (url.size() == n || url[n] == '/' || url[n] == '?' || url[n] == '#')) {
    return last_;
  }
  const std::string_view key = hostKey(url);
  auto host = hosts_.find(key);
  if (host == hosts_.end()) host = hosts_.emplace(std::string(key), TransferHost{}).first;
  // Remembered only for a URL with a scheme (else the key is the whole text).
  if (key.data() != url.data()) {
    last_ = host;
    lastStart_.assign(url.data(), static_cast<std::size_t>(key.data() + key.size() - url.data()));
  }
  return host;
}

void TransferQueue::forgetIdle() {
  std::erase_if(hosts_, [](const auto& entry) { return entry.second.running == 0 && entry.second.waiting.empty(); });
  // The remembered entry may be among those erased, so it is dropped with its prefix.
  last_ = hosts_.end();
  lastStart_.clear();
}

}  // namespace dizodi::platform::detail
