#pragma once
// The one-shot reply timer that a request waiting for a hub or device answer
// arms, and the status enumeration that keys it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "dizodi/core/enum_table.h"
#include "dizodi/core/library_mutex.h"
#include "dizodi/platform/scheduler.h"

enum class KVAddDeviceStatus : std::int64_t {
  ERROR_ADD = -5,
  ERROR_NOTFOUND = -4,
  ERROR_TIMEOUT = -3,
  ERROR_NODE_ALREADY_PROVISIONED = -2,
  ERROR_NODE_CONFIG = -1,
  NONE = 0,
  HUB_STATUS = 1,
  DEVICE_SCAN = 2,
  DEVICE_SCAN_FOUND = 3,
  DEVICE_PROVISIONING = 4,
  GETCOMPOSITION_DATA = 6,
  GETDEFAULT_TTL = 7,
  BIND_APPKEYTONODE = 8,
  SETNETWORKTRANSMIT = 9,
  PRODUCTCONFIG = 10,
  CONFIGURINGPRODUCT = 11,
  SEND_SECURE_KEY = 12,
  SEND_HUB_ADDR = 13,
  ADD = 14,
  DONE = 15,
  STOP = 16,
  PING = 17,
  DEVICE_STATUS = 18,
};

template <>
struct dizodi::EnumTraits<KVAddDeviceStatus> {
  using Raw = std::int64_t;
  using C = EnumCase<KVAddDeviceStatus, Raw>;
  using E = KVAddDeviceStatus;
  static constexpr std::array cases{
      C{E::ERROR_ADD, -5, "ERROR_ADD"},
      C{E::ERROR_NOTFOUND, -4, "ERROR_NOTFOUND"},
      C{E::ERROR_TIMEOUT, -3, "ERROR_TIMEOUT"},
      C{E::ERROR_NODE_ALREADY_PROVISIONED, -2, "ERROR_NODE_ALREADY_PROVISIONED"},
      C{E::ERROR_NODE_CONFIG, -1, "ERROR_NODE_CONFIG"},
      C{E::NONE, 0, "NONE"},
      C{E::HUB_STATUS, 1, "HUB_STATUS"},
      C{E::DEVICE_SCAN, 2, "DEVICE_SCAN"},
      C{E::DEVICE_SCAN_FOUND, 3, "DEVICE_SCAN_FOUND"},
      C{E::DEVICE_PROVISIONING, 4, "DEVICE_PROVISIONING"},
      C{E::GETCOMPOSITION_DATA, 6, "GETCOMPOSITION_DATA"},
      C{E::GETDEFAULT_TTL, 7, "GETDEFAULT_TTL"},
      C{E::BIND_APPKEYTONODE, 8, "BIND_APPKEYTONODE"},
      C{E::SETNETWORKTRANSMIT, 9, "SETNETWORKTRANSMIT"},
      C{E::PRODUCTCONFIG, 10, "PRODUCTCONFIG"},
      C{E::CONFIGURINGPRODUCT, 11, "CONFIGURINGPRODUCT"},
      C{E::SEND_SECURE_KEY, 12, "SEND_SECURE_KEY"},
      C{E::SEND_HUB_ADDR, 13, "SEND_HUB_ADDR"},
      C{E::ADD, 14, "ADD"},
      C{E::DONE, 15, "DONE"},
      C{E::STOP, 16, "STOP"},
      C{E::PING, 17, "PING"},
      C{E::DEVICE_STATUS, 18, "DEVICE_STATUS"},
  };
};

// Owned through std::shared_ptr (make one with KVXAddDeviceTimer::make()).
// start() may be called from any thread: the timer is armed on the library
// queue, and the handler runs there. Only the latest start can fire, at most
// once; cancel() (any thread) stops it. A timer dropped by its owner before
// the queue arms it schedules nothing; once armed it stays alive until it
// fires or is cancelled.
class KVXAddDeviceTimer : public std::enable_shared_from_this<KVXAddDeviceTimer> {
 public:
  using TimeOutHandler = std::function<void(KVAddDeviceStatus)>;

  static std::shared_ptr<KVXAddDeviceTimer> make();

  void start(KVAddDeviceStatus id, double timeoutSeconds, TimeOutHandler timeOutHandler);
  // Ends an armed timer (or a start not yet armed) without calling its handler.
  void cancel();

  // The key of the running or last time-out (NONE for a new timer).
  KVAddDeviceStatus id() const;
  // True while a start is pending or armed and has neither fired nor been cancelled.
  bool isArmed() const;

 private:
  KVXAddDeviceTimer() = default;
  void arm(std::uint64_t generation, KVAddDeviceStatus id, double timeoutSeconds, TimeOutHandler handler);
  void timeout(std::uint64_t generation);

  std::atomic<std::uint64_t> generation_{0};
  mutable dizodi::detail::LibraryMutex mutex_;  // guards the fields below
  KVAddDeviceStatus id_ = KVAddDeviceStatus::NONE;
  dizodi::platform::TimerHandle timer_;
  TimeOutHandler handler_;
  std::uint64_t armedGeneration_ = 0;
  bool armed_ = false;
};
