#pragma once
// The post-sign-in load, one sequence from the account's extra information to
// a running sync service: the extra information (a disabled account stops
// here), the app information when none is cached (not waited for), the
// user's lists through the facade's services one after another in a fixed
// order, then a new sync service that follows the cloud's changes.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "dizodi/core/error.h"
#include "dizodi/core/library_mutex.h"
#include "dizodi/core/service_context.h"

class DIZodi;
struct KVXUserExtraInfo;

namespace dizodi::detail {

class HomeLoader {
 public:
  // The part of loadUserData that loads the user's lists and starts the sync
  // service (the facade's own unless a test installs another).
  using ListLoader = std::function<void(dizodi::ErrorCompletion)>;

  // The facade outlives its loader.
  HomeLoader(DIZodi& facade, ServiceContext context);
  // The loader may go (with its facade) while a load is under way: nothing of
  // it runs afterwards. The load's completion and each load still waiting get
  // "The library instance of this service is gone", the waiting ones on the
  // library queue after the destructor. Destroy it on the library queue (or
  // with nothing running there).
  ~HomeLoader();
  HomeLoader(const HomeLoader&) = delete;
  HomeLoader& operator=(const HomeLoader&) = delete;

  // Fetches the account's extra information through the facade's user
  // service and hands it on to handleUserExtraInfo. Without a user service it
  // fails with the undefined authentication method.
  void loadAccountData(dizodi::ErrorCompletion completion);

  // An error is passed on, a disabled account fails with "Your account was
  // disabled" (accountDisabled), anything else runs loadUserData.
  void handleUserExtraInfo(std::optional<KVXUserExtraInfo> extraInfo, std::optional<KVXError> error,
                           dizodi::ErrorCompletion completion);

  // The load chain: fetches the app information when none is cached (without
  // waiting for it), then runs the list loader. Without a list loader it
  // completes with an error saying that loading is not available. A load
  // asked for while another runs starts when that one has completed; every
  // completion is called once. A load belongs to the session it was asked
  // for in: one still waiting at the sign-out does not start, and completes
  // with "You are not logged in" when its turn comes.
  void loadUserData(dizodi::ErrorCompletion completion);

  void setListLoader(ListLoader loader);

  // Moves on at sign-out: a load started before it sees a new generation and
  // stops with an error before its next step, making no sync service.
  std::uint64_t generation() const;
  void signedOut();

 private:
  // A load asked for, with the generation it was asked for in.
  struct Load {
    std::uint64_t generation = 0;
    dizodi::ErrorCompletion completion;
  };
  void startLoad(Load load);
  void startNext();
  // The facade's list loader: the twelve list steps (the product catalogue's
  // failure does not stop them, the linking step runs only while the facade
  // holds a linking service), then the sync service: made (holding this
  // loader's token weakly, so that it does nothing once the facade is gone),
  // listening, registered for the return to the foreground, stored in the
  // facade, and one incremental sync started.
  void loadHome(dizodi::ErrorCompletion completion);

  // Held while the loader exists; the completions of its requests hold it
  // weakly and find the loader (and its facade) gone once it expires.
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
  DIZodi& facade_;
  ServiceContext context_;
  mutable dizodi::detail::LibraryMutex mutex_;  // guards the fields below
  ListLoader listLoader_;
  bool busy_ = false;
  std::deque<Load> waiting_;
  std::uint64_t generation_ = 0;
};

}  // namespace dizodi::detail
