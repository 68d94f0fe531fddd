#pragma once
// The sync service: keeps the data cache in step with the cloud. It follows
// the change events on the MQTT event topics and, on return to the
// foreground, compares the cloud's change records with those of its last
// run (the incremental sync).
//
// Removals are confirmed: anyone who can publish on the user's topics can
// send a delete event, and a sync answer may list only recent records, so an
// entity leaves the cache only when a fetch of it reports it gone. A fetch
// that returns the entity applies it as updated; a fetch that fails changes
// nothing.
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dizodi/core/clock.h"
#include "dizodi/core/service_context.h"
#include "dizodi/platform/notification_center.h"
#include "dizodi/rest/request_call.h"
#include "dizodi/records/account/google_home_graph_token.h"
#include "dizodi/cache/list_kind.h"
#include "dizodi/cache/sync_event.h"

class KVXiLinkingServices;

namespace dizodi::platform {
struct MqttMessage;
}  // namespace dizodi::platform

namespace dizodi::detail {

class SessionMark;

// The notification the app's return to the foreground posts
// (DIZodi::applicationWillEnterForeground()).
inline constexpr std::string_view kWillEnterForegroundNotification = "kivo.base.application.will.enter.foreground";

// Entity ids longer than this in a change event are ignored.
inline constexpr std::size_t kMaxSyncIdBytes = 128;

// Change events dropped as past the limits of the user's topics (too large,
// too deep, not UTF-8, not JSON, an id over kMaxSyncIdBytes) are logged at
// most once in this time, the line carrying how many there were since the last.
inline constexpr std::chrono::seconds kHostileEventLogInterval{60};

// Detail fetches under way at once; the others wait their turn in order.
inline constexpr std::size_t kMaxSyncFetchesInFlight = 4;

// Fetches that only change events asked for that may wait for their turn
// when an event asks for another entity (those a sync run waits for do not
// count). Past it those fetches are dropped, in time that does not grow with
// the run's, and one sync run stands for them: it fetches what the cloud's
// change records show changed, once.
inline constexpr std::size_t kMaxSyncFetchesWaiting = 64;

// Cached entities that no change record names, checked by one sync run at
// most. Each is checked once: again only after a change event names it, or
// after its check had no answer to act on.
inline constexpr std::size_t kMaxUnlistedChecksPerRun = 16;

// The kinds of entity the cache keeps and the sync follows.
enum class SyncKind {
  device,
  group,
  location,
  scenario,
  automation,
  schedule,
  groupMember,
  smart,
  smartCmd,
  smartTrigger,
  linking,
};
inline constexpr std::size_t kSyncKindCount = 11;

// What a detail fetch found out about one entity.
enum class FetchVerdict {
  found,     // the cloud returned it; `apply` stores it
  gone,      // the cloud says it does not exist (HTTP 404 or 410, or a not-found 400 body)
  unchanged  // no answer to act on (transport failure, 401, 403, 5xx, undecodable)
};

struct FetchOutcome {
  FetchVerdict verdict = FetchVerdict::unchanged;
  // For `found`: stores the entity in the cache with the code the fetch was
  // started with. Run only while the service that asked still exists.
  std::function<void()> apply;
};

// How the sync reaches one kind of entity: a detail fetch and the cache's
// removal. A kind whose `fetch` is empty is not followed.
struct SyncEntityPort {
  using Done = std::function<void(FetchOutcome)>;
  std::function<void(const std::string& id, KVXSyncEvent code, Done done)> fetch;
  // Removes the entity with this uuid from the cache (the kind's deleted code;
  // groups and locations in place, posting their notification when one went).
  std::function<void(const std::string& uuid)> remove;
  // The uuids of the cached entities of this kind, in list order (none when
  // empty).
  std::function<std::vector<std::string>()> cached;
};

// What the sync service works with beyond the service context.
struct SyncPorts {
  std::array<SyncEntityPort, kSyncKindCount> kinds;
  // Reloads every linking (a linking record changed); does nothing while
  // there is no linking service.
  std::function<void()> reloadLinkings;
  // The cloud's change records ("syncinfo/get"); none on any failure.
  std::function<void(std::function<void(std::optional<std::vector<KVXSyncEntityRecord>>)>)> syncRecords;
  // The foreground refresh's other steps.
  std::function<void()> connectMqtt;
  std::function<void()> startLocalServer;
  // This installation's client id (events it caused are ignored).
  std::function<std::optional<std::string>()> clientId;

  SyncEntityPort& operator[](SyncKind kind) { return kinds[static_cast<std::size_t>(kind)]; }
  const SyncEntityPort& operator[](SyncKind kind) const { return kinds[static_cast<std::size_t>(kind)]; }
};

// The change record route: "syncinfo/get" with "lastUpdatedAt", the time of
// the request in whole milliseconds since 1970, decoded as a list of records.
// Completes with none on any failure.
void getSyncInfo(KVXRouter& router, SystemTime now,
                 std::function<void(std::optional<std::vector<KVXSyncEntityRecord>>)> completion);

}  // namespace dizodi::detail

class KVXiSyncServices {
 public:
  virtual ~KVXiSyncServices() = default;
};

// Lives on the library queue: every operation is called there. Made by
// KVXSyncServices::make (it hands out weak references to itself).
//
// The app may keep the service past the library instance that made it: from
// then on every operation, and every answer still under way, does nothing
// (nothing of that instance is touched), and the Google token reads empty.
class KVXSyncServices : public KVXiSyncServices, public std::enable_shared_from_this<KVXSyncServices> {
 public:
  // Where the service finds the linking service, read afresh at every use:
  // linkings are followed only while there is one.
  using LinkingServicesSource = std::function<std::shared_ptr<KVXiLinkingServices>()>;
  // Held while the library instance that owns the context's objects exists;
  // the service holds it weakly. None: the context outlives the service.
  using Owner = std::optional<std::weak_ptr<const void>>;

  // A service that reaches the cloud and the cache itself: detail fetches
  // over the context's router, the context cache's list updates and
  // removals, the change record route and the context's hub link.
  static std::shared_ptr<KVXSyncServices> make(dizodi::ServiceContext context, LinkingServicesSource linking,
                                               Owner owner = std::nullopt);
  // A service that works through the ports given.
  static std::shared_ptr<KVXSyncServices> make(dizodi::ServiceContext context, dizodi::detail::SyncPorts ports,
                                               Owner owner = std::nullopt);
  ~KVXSyncServices() override;

  // Handles every message received on the event topics from now on (not the
  // one the stream holds now). Registering again replaces the registration.
  void startSyncListener();
  // Runs the foreground refresh whenever `center` posts the app's return to
  // the foreground.
  void registerForForeground(const std::shared_ptr<dizodi::platform::NotificationCenter>& center);

  // One change event: ignored unless it is valid UTF-8 JSON with a known code,
  // an id of at most 128 bytes and a "fromid" other than this installation's.
  // One past the limits of the user's topics is logged (by size and reason).
  void handleSyncEvent(const std::optional<dizodi::platform::MqttMessage>& message);

  // The foreground refresh: the incremental sync, an MQTT connect, the local
  // network listener and the event listener, each started without waiting.
  void handleSyncWhenEnterForeground();

  // Starts one incremental sync run. A run asked for while one is under way
  // runs once after it (however often it was asked for).
  void syncSinceLastUpdate();

  // Compares `records` with the cache's stored list: new entities are
  // fetched with their created code, entities whose update time moved on by
  // more than 2.0 s with their updated code, vanished ones are removed when a
  // fetch confirms they are gone. Cached entities that neither list names are
  // fetched by their uuid and removed the same way, and otherwise left as
  // they are (linkings: all reloaded), since a delete whose answer was lost
  // leaves no record to miss: at most kMaxUnlistedChecksPerRun of them, each
  // until it is found, after every change event and every other fetch. The
  // new baseline is stored once every fetch
  // has answered (`done` runs then); a fetch that failed keeps the stored
  // record in it (a new entity is left out), so the next run tries again.
  void applySyncRecords(std::vector<KVXSyncEntityRecord> records, std::optional<dizodi::SystemTime> lastUpdate,
                        std::function<void()> done = nullptr);

  // True while a sync run is under way (tests).
  bool syncRunning() const { return running_; }
  // Detail fetches under way, and waiting for their turn (tests).
  std::size_t fetchesInFlight() const { return inFlight_; }
  std::size_t fetchesWaiting() const;
  // Entries of the fetch queue looked at so far, a measure of its work (tests).
  std::size_t fetchQueueVisits() const;

  // A Google Home Graph token the app may keep here; empty when the service
  // is made, and nothing in the library sets or reads it. Empty (and not
  // kept) once the owner is gone.
  const std::optional<KVXGoogleHomeGraphToken>& gaAccessToken() const;
  std::optional<KVXGoogleHomeGraphToken>& gaAccessToken();
  void setGaAccessToken(std::optional<KVXGoogleHomeGraphToken> token);

 private:
  KVXSyncServices(dizodi::ServiceContext context, dizodi::detail::SyncPorts ports, Owner owner);

  // The library instance that owns the context's objects is gone: nothing
  // of the context may be touched any more.
  bool ownerGone() const { return owner_ && owner_->expired(); }

  // Logs a change event dropped for `why` (kHostileEventLogInterval apart at most).
  void dropHostileEvent(std::size_t bytes, const std::string& why);

  struct Run;
  struct RunPasses;  // one run's passes over the change records
  void finishRun();
  // What a fetch does with the answer besides handing on its verdict.
  struct FetchUse {
    bool applyFound = true;   // stores the entity the cloud returned
    bool removeGone = false;  // removes the entity the cloud reports gone
  };
  // Who asks for a fetch: change events and the run's change records take
  // their turn in the order they ask, ahead of the checks of unlisted entities.
  enum class Asker { event, records, check };
  // Fetches the entity and uses the answer as `use` says; `done` gets the
  // verdict. Asked for while a fetch of the same entity waits for its turn,
  // it joins that fetch (which then does what either asked for, in the
  // earlier turn of the two); asked for while one is under way, one more
  // fetch follows it (whose answer is at least as new as the change that
  // asked). An event that finds kMaxSyncFetchesWaiting fetches waiting that
  // only events asked for makes way for one sync run instead (dropEventFetches).
  void refresh(dizodi::detail::SyncKind kind, const std::string& id, KVXSyncEvent code, FetchUse use, Asker asker,
               std::function<void(dizodi::detail::FetchVerdict)> done);
  void dropEventFetches();

  // One entity's fetch, waiting or under way, and everyone who asked for it.
  using FetchKey = std::pair<dizodi::detail::SyncKind, std::string>;
  struct Fetch;
  // Starts waiting fetches while fewer than kMaxSyncFetchesInFlight are under way.
  void startFetches();
  void startFetch(const FetchKey& key, Fetch fetch);
  void fetchDone(const FetchKey& key, const Fetch& fetch, const dizodi::detail::FetchOutcome& outcome,
                 const dizodi::detail::RecordTicket& ticket);

  dizodi::ServiceContext context_;
  // Made with the service and gone with it: its release ends every call of it.
  dizodi::detail::ServiceLife life_{context_};
  dizodi::detail::SyncPorts ports_;
  const Owner owner_;
  std::optional<KVXGoogleHomeGraphToken> gaAccessToken_;
  std::shared_ptr<const void> listenerToken_;  // the registration on the event stream
  dizodi::platform::ObserverToken foregroundToken_;
  bool running_ = false;
  bool again_ = false;
  // The session the run under way began in: a run asked for during it runs
  // only while that session is on.
  std::shared_ptr<const dizodi::detail::SessionMark> runSession_;
  // Change events dropped since the last line about them, and when it was written.
  std::size_t hostileDropped_ = 0;
  std::optional<std::chrono::steady_clock::time_point> hostileLineAt_;

  struct FetchQueue;  // the fetches waiting for their turn and those under way
  const std::shared_ptr<FetchQueue> fetches_;
  // Cached entities no change record names, by the last check of them: true
  // when the cloud had them (not checked again until an event names them),
  // false when the check had no answer to act on (checked again after those
  // never checked). Holds only entities cached and unlisted at the last run.
  std::map<FetchKey, bool> checked_;
  std::size_t inFlight_ = 0;
  bool starting_ = false;  // startFetches is running (a fetch may answer at once)
};
