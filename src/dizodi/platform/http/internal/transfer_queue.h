#pragma once
// Which requests the curl loop hands to curl: at most kMaxHostConnections to
// one host and kMaxTotalConnections in all at once. The rest wait here rather
// than in curl's own list of pending transfers, which curl walks again at
// every transfer's end. Each host's requests wait in the order they were
// sent; a place that frees goes to the request that has waited longest among
// the hosts with room. Each waiting request keeps its deadline (when it was
// sent plus its time-out, on the library queue's clock, the clock of every
// time-out of the library).
//
// The bookkeeping alone: the loop (CurlSocketLoop) starts the transfers,
// runs the timer and completes what leaves unsent. Used on the loop's thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dizodi/platform/http/http_client.h"

namespace dizodi::platform::detail {

// Transfers handed to curl at once, in all and to one host (host and port):
// as many as curl may open connections for, so a transfer never waits inside
// curl for a connection.
inline constexpr std::size_t kMaxTotalConnections = 32;
inline constexpr std::size_t kMaxHostConnections = 8;
inline constexpr std::size_t kKeptHosts = 16;

struct TransferHost;

// What a URL's transfers are counted under: its host and port as written (the
// user information left out), or the whole text when it names no scheme.
std::string_view hostKey(std::string_view url);

// A request that waits for room, with its deadline and its place in line.
struct WaitingTransfer {
  HttpRequest request;
  HttpClient::Completion completion;
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t order = 0;
  TransferHost* host = nullptr;  // set when it leaves the queue to run
};

// One host's place in the queue: its running requests and those that wait.
// A running request holds it (from admit or next) until it is released; an
// entry stays while a request of it runs or waits.
struct TransferHost {
  std::size_t running = 0;
  std::deque<WaitingTransfer> waiting;
};

class TransferQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Waiting = WaitingTransfer;

  TransferQueue();
  ~TransferQueue();
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  // The entry of `url`'s host, and the request counts as running, when there
  // is room for a request to it and none to its host waits; else null.
  TransferHost* admit(std::string_view url);
  // Keeps a request that was not admitted until there is room for it.
  void wait(HttpRequest request, HttpClient::Completion completion, Clock::time_point now);
  // A running request to `host` ended (or never started).
  void release(TransferHost* host);
  // The waiting request there is room for that has waited longest; it counts
  // as running from now on.
  std::optional<Waiting> next();
  // Takes out the waiting requests whose deadline is past.
  std::vector<HttpClient::Completion> expire(Clock::time_point now);
  // Takes out every waiting request.
  std::vector<HttpClient::Completion> takeAll();
  // The earliest deadline of a waiting request.
  std::optional<Clock::time_point> earliestDeadline() const;
  std::size_t waiting() const { return waiting_; }

 private:
  using Hosts = std::map<std::string, TransferHost, std::less<>>;

  // The entry of `url`'s host, made when it has none.
  Hosts::iterator hostOf(std::string_view url);
  // Entries with nothing running or waiting are kept for the next request to
  // their host (most go to one or two hosts); past kKeptHosts entries the
  // idle ones go.
  void forgetIdle();

  Hosts hosts_;
  // The entry the last URL with a scheme went to, and that URL's text up to
  // the end of its authority.
  Hosts::iterator last_;
  std::string lastStart_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace dizodi::platform::detail
