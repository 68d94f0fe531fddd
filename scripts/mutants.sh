#!/usr/bin/env bash
# Checks the tests themselves: plants one known fault at a time in a scratch
# copy of the tree, builds the test program that should notice it, runs the
# tests named for it and prints, per fault, "caught by <tests>" (the program
# failed) or "MISSED". Not part of CI; exits non-zero unless every fault was
# caught.
#
#   scripts/mutants.sh                 every fault
#   scripts/mutants.sh gate-expiry-6s  only the faults named
#   JOBS=2 scripts/mutants.sh          two faults at a time
#
# JOBS (default 1) faults are tried at once, each in a copy of its own
# (build/mutants/tree-<n>; MUTANTS_DIR to move them), so a planted fault
# never reaches another's build. Each copy's build runs BUILD_JOBS compile
# jobs (default: the processors shared out among the copies), so the whole
# run stays within JOBS x BUILD_JOBS. The copies are built with the same
# options as the test script, so the compiler cache serves everything a fault
# does not touch.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scratch=${MUTANTS_DIR:-$root/build/mutants}
jobs=${JOBS:-1}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "JOBS must be a positive number" >&2; exit 2; }
build_jobs=${BUILD_JOBS:-$(( $(nproc) / jobs > 0 ? $(nproc) / jobs : 1 ))}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# name ~ file ~ perl substitution (applied to the whole file) ~ test program ~ gtest filter
# (for the program "sim", the seeded world: its arguments, e.g. "--seed 123 --steps 60"; the
# fault is caught when the world breaks; "--unraced" replays the run the seed was picked in
# before the world raced every flow at its steps)
faults=$(cat <<'EOF'
announcement-every-60s~src/dizodi/hub/mqtt_helper.h~s/kAnnouncementInterval\{120\}/kAnnouncementInterval{60}/~facade_tests~MessagingHooksTest.*
local-deadline-3s~src/dizodi/hub/local_network_helper.h~s/kDeadline\{300\}/kDeadline{3000}/~hub_tests~LocalNetworkHelperTest.*:DeviceControlHelperTest.*
avahi-results-after-stop~src/dizodi/platform/dnssd/avahi_browser.cpp~s/if \(token\.lock\(\) && handler\)/if (handler)/~process_avahi_daemon_tests~AvahiDaemonTest.*
idle-close-600s~src/dizodi/hub/local_network_server.h~s/kIdleTimeout\{60\}/kIdleTimeout{600}/~hub_tests~LocalNetworkServerTest.*
gate-drops-newest~src/dizodi/hub/mqtt_helper.cpp~s/gate_\.front\(\)\.expiry\.cancel\(\);(\s*)gate_\.pop_front\(\);/gate_.back().expiry.cancel();$1gate_.pop_back();/~hub_tests~MqttHelperTest.*
store-follows-symlinks~src/dizodi/platform/data_folder.cpp~s/O_RDWR \| O_CLOEXEC \| O_NOFOLLOW \| O_NOCTTY/O_RDWR | O_CLOEXEC | O_NOCTTY/~platform_tests~*KeyValueStore*:*DataFolder*
https-no-host-name-check~src/dizodi/platform/http/internal/curl_transfer.cpp~s/CURLOPT_SSL_VERIFYHOST, 2L/CURLOPT_SSL_VERIFYHOST, 0L/~platform_tests~*CurlHttpClient*
transaction-id-up-to-ffff~src/dizodi/frames/msg_bytes.cpp~s/dist\(0, 0xFFFE\)/dist(0, 0xFFFF)/~frames_tests~MsgBytesTest.*
mqtt-no-peer-check~src/dizodi/platform/mqtt/mosquitto_client.cpp~s/SSL_CTX_set_verify\(ctx, SSL_VERIFY_PEER,/SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE,/~platform_tests~MqttClientTest.*
mqtt-no-address-check~src/dizodi/platform/mqtt/mosquitto_client.cpp~s/X509_VERIFY_PARAM_set1_ip_asc\(param, options\.host\.c_str\(\)\)/1/~platform_tests~MqttClientHostTest.*
gate-expiry-6s~src/dizodi/hub/mqtt_helper.h~s/kGateTimeout\{5\}/kGateTimeout{6}/~hub_tests~MqttHelperTest.*
command-id-repeats~src/dizodi/records/automation/cmd.cpp~s/seconds = lastIssued \+ 1;/seconds = lastIssued;/~records_automation_tests~Cmd.*
topic-level-allows-plus~src/dizodi/hub/internal/mqtt_topics.cpp~s/"\/\+#\\0", 4/"\/#\\0", 3/~hub_tests~MqttHelperTest.*
password-five-letters~src/dizodi/services/account/auth_services.cpp~s/codePointCount\(email->password\) <= 5/codePointCount(email->password) <= 4/~services_account_tests~AuthServicesTest.*
password-counts-bytes~src/dizodi/services/account/auth_services.cpp~s/dizodi::detail::codePointCount\(email->password\) <= 5/email->password.size() <= 5/~services_account_tests~AuthServicesTest.*
activation-wait-60s~src/dizodi/services/device/device_services_codes.cpp~s/kActivationSeconds = 120\.0/kActivationSeconds = 60.0/~services_device_tests~ActivationCodesTest.*
hub-answer-from-android~src/dizodi/hub/root_exchange.cpp~s/s == S::IOS \|\| s == S::ANDROID \|\| /s == S::IOS || /~services_home_tests~GroupHubTest.*
group-rootless-code~src/dizodi/services/home/group_services_hub.cpp~s/"Cannot find root device", KVXErrorCode::bindGroupForDeviceFailed/"Cannot find root device", KVXErrorCode::unknow/~services_home_tests~GroupHubTest.*
root-from-last-copy~src/dizodi/cache/data_manager.cpp~s/if \(auto seq = lists_->devices\.first\(kByUuid, uuid\)\) return \*lists_->devices\.at\(\*seq\);/if (auto all = lists_->devices.select(kByUuid, uuid); !all.empty()) return *all.back().second;/~services_home_tests~GroupHubTest.*
automation-resync-4s~src/dizodi/services/automation/automation_resync.cpp~s/kResyncSeconds = 3\.0/kResyncSeconds = 4.0/~services_automation_tests~AutomationResyncTest.*
automation-resync-own-topic~src/dizodi/services/automation/automation_resync.cpp~s/device->rootUuid\.value_or\(device->uuid\.value_or\(std::string\(\)\)\)/device->uuid.value_or(std::string())/~services_automation_tests~AutomationResyncTest.*
smart-exchange-6s~src/dizodi/services/smart/internal/smart_exchange.cpp~s/request\.timeoutSeconds = 5\.0;/request.timeoutSeconds = 6.0;/~services_smart_tests~SmartHubTest.*
smart-no-location-code~src/dizodi/services/smart/smart_services_mode.cpp~s/"Cannot find locationId", KVXErrorCode::bindSmartCmdFailed/"Cannot find locationId", KVXErrorCode::unknow/~services_smart_tests~SmartHubTest.*
ir-verify-command-7~src/dizodi/messages/ir_messages.cpp~s/Section::IR, 6, \{0, 0\}/Section::IR, 7, {0, 0}/~services_device_tests~IrVerifyTest.*
ir-availability-longer~src/dizodi/services/device/device_services_ir.cpp~s/r\.timeoutSeconds = static_cast<double>\(timeout\);/r.timeoutSeconds = static_cast<double>(timeout) + 1;/~services_device_tests~IrAvailabilityTest.*
camera-info-30s~src/dizodi/services/device/internal/camera_http.cpp~s/gTimeoutMs\{60000\}/gTimeoutMs{30000}/~services_device_tests~CameraServicesTest.*
spotify-default-31s~src/dizodi/services/camera/spotify_linking.cpp~s/kDefaultTimeoutSeconds = 30;/kDefaultTimeoutSeconds = 31;/~services_camera_tests~SpotifyLinkingTest.*
sarn-connect-20s~src/dizodi/services/ble/sarn_ble_helper.cpp~s/kConnectLimit = 15s/kConnectLimit = 20s/~services_device_tests~SarnSetupTest.*
sarn-scan-40s~src/dizodi/services/ble/sarn_setup_machine.cpp~s/kWifiScan = 30s/kWifiScan = 40s/~services_device_tests~SarnSetupTest.*
sarn-status-90s~src/dizodi/services/ble/sarn_setup_machine.cpp~s/kNetworkStatus = 60s/kNetworkStatus = 90s/~services_device_tests~SarnSetupTest.*
sarn-earlier-part-ack~src/dizodi/services/ble/sarn_setup_machine.cpp~s/ \|\| current != certificateSent_//~services_device_tests~SarnSetupTest.*
bluez-write-failure-twice~src/dizodi/platform/ble/bluez/bluez_adapter.cpp~s/(if \(error\) failure = error->name;\s*)(self->toDelegate\(\[c, failure\]\(PeripheralDelegate& d, Peripheral& p\) \{ d\.didWriteValue\(p, c, failure\); \}\);)/$1$2 if (error) $2/~platform_tests~BluezAdapterTest.*
mesh-reconnect-4s~src/dizodi/mesh/mesh_engine.cpp~s/later\(3\.0,/later(4.0,/~mesh_tests~MeshEngineTest.*
mesh-secure-key-retry-3s~src/dizodi/mesh/mesh_engine_chain.cpp~s/later\(2\.0,/later(3.0,/~mesh_tests~MeshEngineTest.*
proxy-nonce-without-iv~src/dizodi/mesh/internal/crypto/mesh_crypto.cpp~s/(n\[0\] = 0x03;.*?)putBE\(&n\[9\], ivIndex, 4\);/${1}putBE(&n[9], ivIndex & 0, 4);/s~mesh_tests~MeshCrypto.*
replay-ignores-iv-index~src/dizodi/mesh/internal/net/transport.cpp~s/if \(ivIndex < lastIv \|\| \(ivIndex == lastIv && seq <= lastSeq\)\)/if (seq <= lastSeq)/~mesh_tests~Link.*
network-pdu-empty-transport~src/dizodi/mesh/internal/net/network_pdu.cpp~s/sealed\.size\(\) < mic \+ 3/sealed.size() < mic + 2/~mesh_tests~NetworkPdu.*
proxy-reassembly-over-384~src/dizodi/mesh/internal/net/proxy_pdu.h~s/kMaxMessage = 384/kMaxMessage = 400/~mesh_tests~ProxySar.*
mesh-memory-sequence-repeats~src/dizodi/mesh/internal/stack/network_manager.cpp~s/return memorySequence_\+\+;/return memorySequence_;/~mesh_tests~MeshNetworkManagerTest.*
sequence-claim-unsaved~src/dizodi/mesh/internal/store/sequence_store.cpp~s/if \(auto written = platform::writePrivateFile\(folder_, fileName_, encodeSequenceFile\(file\.value\(\)\)\); !written\.ok\(\)\) \{\s*return written\.error\(\);\s*\}/(void)platform::writePrivateFile(folder_, fileName_, encodeSequenceFile(file.value()));/~mesh_tests~SequenceStore.*
sequence-used-before-saved~src/dizodi/mesh/internal/store/sequence_store.cpp~s/(\s*if \(error\) return \"Cannot reserve sequence numbers: \" \+ \*error;)(\s*ranges_\[key\] = claimed;)/$2$1/~mesh_tests~SequenceStore.*
mesh-bind-refusal-ignored~src/dizodi/mesh/mesh_engine_chain.cpp~s/if \(bound->status != codec::kStatusSuccess\) \{\s*fail\(kTryAgain\);\s*\} else if/if/~mesh_tests~MeshDeviceEndToEndTest.*
prov-data-iv-zero~src/dizodi/mesh/internal/stack/network_manager.cpp~s/data\.ivIndex = ivIndex_\.current\(\)\.value_or\(0\);/data.ivIndex = 0;/~mesh_tests~MeshNetworkManagerTest.*
home-load-no-foreground~src/dizodi/facade/internal/home_loader.cpp~s/\n\s*sync->registerForForeground\([^;]*\);//~facade_tests~HomeLoaderTest.*
home-load-product-stops~src/dizodi/facade/internal/home_loader.cpp~s/getProductModelsList\(std::move\(done\)\); \}, false\)/getProductModelsList(std::move(done)); }, true)/~facade_tests~HomeLoaderTest.*
sync-since-in-seconds~src/dizodi/services/sync/sync_services.cpp~s/duration_cast<std::chrono::milliseconds>\(now\.time_since_epoch\(\)\)/duration_cast<std::chrono::seconds>(now.time_since_epoch())/~services_sync_tests~SyncPortsTest.*
sync-member-detail-key~src/dizodi/services/sync/internal/sync_ports.cpp~s/"groupMemberUuid"/"uuid"/~services_sync_tests~SyncPortsTest.*
router-drops-unlogged~src/dizodi/hub/device_control_helper.cpp~s/\+\+unsaidDrops_;/return true;/~hub_tests~DeviceControlHelperTest.*
router-drop-lines-unlimited~src/dizodi/hub/device_control_helper.cpp~s/now - \*dropLineAt_ >= kSignedOutDropLogInterval/true/~hub_tests~DeviceControlHelperTest.*
late-answer-network-error~src/dizodi/rest/router.cpp~s/if \(result\.error\(\)\.sessionEnded\) return KVXError::unAuthenticated\(\);//~rest_tests~RouterSendingTest.*
identity-ignores-cid~src/dizodi/records/device/device.cpp~s/a\.cid != b\.cid \|\| //~records_device_tests~Device.*
identity-ignores-mesh-status~src/dizodi/records/device/device.cpp~s/ \|\| a\.meshStatus != b\.meshStatus//~records_device_tests~Device.*
identity-ignores-product~src/dizodi/records/device/device.cpp~s/if \(!sharedModel && aModel->toJson\(\) != bModel->toJson\(\)\) return false;//~records_device_tests~Device.*
identity-ignores-learned~src/dizodi/records/device/device.cpp~s/return !aLearned \|\| dizodi::json::encode\(\*aLearned\) == dizodi::json::encode\(\*bLearned\);/return true;/~records_device_tests~Device.*
friend-ack-takes-one~src/dizodi/mesh/internal/net/transport.cpp~s/\s*if \(found\) return std::nullopt;//~mesh_tests~Link.*
proxy-needs-no-data-in~src/dizodi/mesh/internal/stack/gatt_bearer.cpp~s/!has\(dataIn_\) \|\| //~mesh_tests~MeshGattBearer*
proxy-needs-no-data-out~src/dizodi/mesh/internal/stack/gatt_bearer.cpp~s/ \|\| !has\(dataOut_\)//~mesh_tests~MeshGattBearer*
first-state-only-when-on~src/dizodi/platform/ble/bluez/bluez_adapter.cpp~s/(\s*)for \(auto& handler : std::exchange\(firstState_, \{\}\)\)/${1}if (state == BluetoothState::poweredOn)$1  for (auto& handler : std::exchange(firstState_, {}))/~platform_tests~BluezFirstState.*
local-cap-one-more~src/dizodi/hub/local_network_helper.cpp~s/sends_\.size\(\) >= kMaxServicesPerExchange/sends_.size() > kMaxServicesPerExchange/~hub_tests~LocalNetworkHelperTest.*
local-target-as-prefix~src/dizodi/hub/local_network_helper.cpp~s/\(end == name\.size\(\) \|\| !isAlphanumeric\(name\[end\]\)\)/(end <= name.size())/~hub_tests~LocalNetworkHelperTest.*
wall-clock-back-to-real~tests/support/scoped_settings.h~s/exchangeWallClock\(std::move\(previous_\)\)/exchangeWallClock({})/~core_tests~WallClock.*
store-scope-keeps-folder~src/dizodi/platform/key_value_store.cpp~s/previous\.folder = std::exchange\(platform::chosenFolder\(\), std::move\(choice\.folder\)\);/previous.folder = platform::chosenFolder();/~platform_tests~KeyValueStore.*
store-path-refusal-unlogged~src/dizodi/platform/key_value_store.cpp~s/logLine\("DIZodi: " \+ refusal->description\(\) \+ "; values stay in the store in place"\);//~platform_tests~KeyValueStore.*
late-update-replaces~src/dizodi/cache/data_manager.cpp~s/&& \*in < \*held;/&& in->empty();/~cache_tests~*ARecordWrittenBeforeTheCachedOneChangesNothing*
detail-answer-revives~src/dizodi/services/sync/sync_services.cpp~s/context_\.cache\.admitRecordAnswer\(ticket, id\)\) outcome\.apply/(static_cast<void>(ticket), true)) outcome.apply/~services_sync_tests~SyncServicesTest.ARecordRemovedWhileItsFetchIsUnderWayStaysRemoved
older-list-over-change~src/dizodi/cache/list_tickets.cpp~s/std::max\(\{whole, stored, changed\}\)/std::max({whole, stored, changed * 0})/~cache_tests~*AChangeOutlivesTheAnswerOfAnEarlierListRequest*
uncached-removal-unnoted~src/dizodi/cache/data_manager.cpp~s/tickets\.removedUnheld\(kind, \*applied\.removedUnheld\);/(void)0;/~cache_tests~*ARemovalOfAnUncachedRecordOutlivesEarlierAnswers*
ended-session-hands-record~src/dizodi/rest/router.cpp~s/state_->session\.load\(std::memory_order_acquire\) != session_;/false;/~services_smart_tests~SmartHubTest.AddTriggerAfterTheSessionEndedHandsNoRecord
registering-add-left-open~src/dizodi/services/mesh/mesh_network_helper.cpp~s/for \(auto& \[run, registering\] : std::exchange\(registering_, \{\}\)\) taken\.push_back\(std::move\(registering\)\);//~services_device_tests~MeshServiceTest.AnAddRegisteringWhenItsServiceGoesEndsOnce
discovery-told-every-time~src/dizodi/hub/local_network_helper.cpp~s/if \(!discoveryUnavailableTold_\) \{/if (true) {/~hub_tests~LocalNetworkHelperTest.SaysOnceThatDiscoveryIsUnavailable
discovery-told-once-ever~src/dizodi/hub/local_network_helper.cpp~s/\n  discoveryUnavailableTold_ = false;//~hub_tests~LocalNetworkHelperTest.SaysOnceThatDiscoveryIsUnavailable
log-line-unmarked~src/dizodi/platform/log.cpp~s/if \(!line\.starts_with\("DIZodi"\)\) return/if (false) return/~platform_tests~LogLine.*
log-handler-called-reentrantly~src/dizodi/platform/log.cpp~s/if \(holdsTurn\) \{/if (false) {/~platform_tests~LogHandlerDeathTest.*
log-handler-throw-escapes~src/dizodi/platform/log.cpp~s/try \{\s*(if \(\*handler_\) \(\*handler_\)\(line\);)\s*\} catch \(\.\.\.\) \{\s*threw = true;\s*\}/$1/~platform_tests~LogHandlerDeathTest.*
log-handler-feeds-itself~src/dizodi/platform/log.cpp~s/if \(s\.replaying\) return drop\([^;]*\);//~platform_tests~LogHandlerDeathTest.*
log-turn-never-handed-on~src/dizodi/platform/log.cpp~s/next->wake->notify_one\(\);/{}/~platform_tests~LogHandlerDeathTest.*
log-waiting-lines-newest-first~src/dizodi/platform/log.cpp~s/for \(std::size_t i = 0; i < n; \+\+i\) turn\.deliver\(s\.batch\[i\]\);/for (std::size_t i = n; i-- > 0;) turn.deliver(s.batch[i]);/~platform_tests~LogHandlerDeathTest.LinesGoInTheOrderTheyCameNotTheOrderTheirThreadsWereMade
log-turn-without-a-share~src/dizodi/platform/internal/log_turns.h~s/kLogLinesPerTurn = 8192/kLogLinesPerTurn = static_cast<std::size_t>(-1)/~platform_tests~LogHandlerDeathTest.AThreadHoldingTheTurnGetsBackWhileAnotherKeepsLogging
log-queue-without-bound~src/dizodi/platform/log.cpp~s/if \(s\.waiters\.empty\(\) && s\.queued < kWaitingLogLines && /if (s.waiters.empty() && /~platform_tests~LogHandlerDeathTest.EachThreadsLinesArriveInItsOrderOneAtATime
log-state-destroyed-at-exit~src/dizodi/platform/log.cpp~s/static auto\* s = new LogState\(\);\s*return \*s;/static LogState s;\n  return s;/~process_exit_while_busy_tests~ExitWhileBusy.*
queue-catches-exceptions-only~src/dizodi/platform/queue/internal/asio_scheduler.cpp~s/\} catch \(\.\.\.\) \{\s*logLine\([^;]*;\s*\}/}/~platform_tests~AsioScheduler.*
store-logs-under-its-lock~src/dizodi/platform/key_value_store.cpp~s/    store = slot;\n  \}\n  if \(!why\.empty\(\)\) logLine\(why\);/    store = slot;\n    if (!why.empty()) logLine(why);\n  }/~platform_tests~KeyValueStore.*
listener-helper-logs-each-body~src/dizodi/hub/local_network_helper.cpp~s/didReceiveData\(const std::vector<std::uint8_t>&, std::int64_t\) \{\}/didReceiveData(const std::vector<std::uint8_t>& d, std::int64_t) { dizodi::logLine("DIZodi: received " + std::to_string(d.size()) + " bytes"); }/~hub_tests~LocalNetworkHelperTest.*
log-handler-let-go-while-running~src/dizodi/platform/log.cpp~s/if \(\*handler_\) \(\*handler_\)\(line\);/if (const auto* h = handler_.get(); *h) {\n        handler_.reset();\n        version_ = 0;\n        (*h)(line);\n      }/~platform_tests~LogHandlerDeathTest.*
installation-id-each-writes-its-own~src/dizodi/platform/installation_id.cpp~s/if \(s\.writers == 0\) \{/if (true) {/~platform_concurrency_tests~ClientDeviceUUIDTest.*
facade-made-calling-the-apps-queue~src/dizodi/facade/dizodi.cpp~s/return apiClient_->hostSettings\(\); \}, true\);/return apiClient_->hostSettings(); }, false);/~process_call_outs_at_start_tests~CallOutsAtStart.*
sync-event-cap-counts-run~src/dizodi/services/sync/sync_services.cpp~s/queue\.eventsOnly\.size\(\) >= dizodi::detail::kMaxSyncFetchesWaiting/queue.order.size() >= dizodi::detail::kMaxSyncFetchesWaiting/~services_sync_tests~SyncServicesTest.*
hostile-event-silent~src/dizodi/services/sync/sync_services.cpp~s/return dropHostileEvent\(text\.size\(\), event\.error\(\)\.description\(\)\);/return;/~services_sync_tests~SyncServicesTest.*
hostile-event-line-every-time~src/dizodi/services/sync/sync_services.h~s/kHostileEventLogInterval\{60\}/kHostileEventLogInterval{0}/~services_sync_tests~SyncServicesTest.*
accept-share-whole-ipv6-address~src/dizodi/platform/tcp/asio_tcp.cpp~s/shares\.try_emplace\(addressShareKey\(address\.to_string\(\)\), Share\{burst, now\}\)/shares.try_emplace(address.to_string(), Share{burst, now})/~platform_tests~AcceptShare*
accept-no-address-share~src/dizodi/hub/local_network_server.h~s/kMaxAcceptsPerAddressPerSecond = 32/kMaxAcceptsPerAddressPerSecond = 0/~hub_tests~LocalNetworkFloodTest.*
accept-share-counts-against-rate~src/dizodi/platform/tcp/asio_tcp.cpp~s/tokens = std::min\(static_cast<double>\(std::max<std::size_t>\(events->limits\.burst, 1\)\), tokens \+ 1\);//~hub_tests~LocalNetworkFloodTest.*
listen-backlog-system-max~src/dizodi/hub/local_network_server.h~s/kListenBacklog = 64/kListenBacklog = 0/~hub_tests~LocalNetworkServerTest.*
listener-newcomer-closed-at-once~src/dizodi/hub/local_network_server.h~s/kMaxWaitingNewcomers = 16/kMaxWaitingNewcomers = 0/~hub_tests~LocalNetworkFloodTest.AHubThatSpeaks*:LocalNetworkServerTest.NewConnectionsClose*
listener-waiting-unbounded~src/dizodi/hub/local_network_server.cpp~s/waits && waiting_\.size\(\) >= kMaxWaitingNewcomers/false/~hub_tests~LocalNetworkFloodTest.AHubThatSpeaks*
listener-speaker-spares-grace~src/dizodi/hub/local_network_server.cpp~s/\(spoke \? young :/(spoke && false ? young :/~hub_tests~LocalNetworkFloodTest.AHubThatSpeaks*:LocalNetworkServerTest.NewConnectionsClose*
share-key-whole-ipv6~src/dizodi/platform/tcp/tcp.cpp~s/std::begin\(v6\.s6_addr\) \+ 8/std::end(v6.s6_addr)/~hub_tests~LocalNetworkServerTest.AnIPv6PrefixHoldsOneShareOfThePlaces
share-key-mapped-as-ipv6~src/dizodi/platform/tcp/tcp.cpp~s/if \(IN6_IS_ADDR_V4MAPPED\(&v6\)\)/if (false)/~platform_tests~TcpTest.AcceptSharesKeepMappedIPv4AddressesApart
listener-speaker-closes-itself~src/dizodi/hub/local_network_server.cpp~s/if \(placesTaken\(\) >= kMaxConnections\) makeRoomFor\(connection\.peerAddress\(\), true\);\n  waiting_\.erase\(connection\.id\);/waiting_.erase(connection.id);\n  if (placesTaken() > kMaxConnections) makeRoomFor(connection.peerAddress(), true);/~hub_tests~LocalNetworkServerTest.AWaitingNewcomer*
listener-speaker-always-makes-room~src/dizodi/hub/local_network_server.cpp~s/if \(placesTaken\(\) >= kMaxConnections\) makeRoomFor\(connection\.peerAddress\(\), true\);/makeRoomFor(connection.peerAddress(), true);/~hub_tests~LocalNetworkServerTest.AWaitingNewcomer*
listener-closed-newcomer-still-waits~src/dizodi/hub/local_network_server.cpp~s/  connectionsByID_\.erase\(connection\.id\);\n  waiting_\.erase\(connection\.id\);/  connectionsByID_.erase(connection.id);/~hub_tests~LocalNetworkServerTest.AWaitingNewcomer*
listener-never-pauses~src/dizodi/hub/local_network_server.cpp~s/if \(outgoing_\.size\(\) >= KVXLocalNetworkServer::kMaxQueuedAnswerBytes\) \{/if (false) {/~hub_tests~LocalNetworkServerTest.PeerThatNeverReadsLeavesMemoryFlat
listener-never-resumes~src/dizodi/hub/local_network_server.cpp~s/if \(self->paused_ && self->outgoing_\.empty\(\)\) \{/if (false) {/~hub_tests~LocalNetworkServerTest.PeerThatNeverReadsLeavesMemoryFlat
refresh-keeps-spent-token~src/dizodi/services/account/kivo_authen_handler.cpp~s/dizodi::detail::rememberSession\(answer->accessToken, answer->refreshToken\);/dizodi::detail::rememberToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY, answer->accessToken); dizodi::detail::rememberToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY, answer->refreshToken);/~services_account_tests~KivoHandlerTest.ARefreshWhoseRefreshTokenIsNotStoredEndsTheSessionAtTheNextRefusal
first-list-over-stored-record~src/dizodi/cache/list_tickets.cpp~s/admitted_\.at\(k\) = ticket\.generation;//~cache_tests~FirstAnswer*:HomeListUpdate*
first-part-keeps-moved-twice~src/dizodi/cache/data_manager.cpp~s/copies\.begin\(\)\); !placed\[i\]\) \{/copies.begin()); true) {/~cache_tests~HomeListUpdate*
answer-change-counts-when-made~src/dizodi/cache/list_tickets.cpp~s/const auto at = answering \? answering : nextTicket\(\);/const auto at = answering ? nextTicket() : nextTicket();/~services_camera_tests~QmxCameraServicesTest.ALinkingListSentAfterATokenRefreshIsKept
answer-change-goes-back~src/dizodi/cache/list_tickets.cpp~s/whole = std::max\(whole, at\);/whole = at;/~cache_tests~ListTickets.*
whole-list-over-later-part~src/dizodi/cache/data_manager.cpp~s/if \(homeIndex\) keepHomesStoredMeanwhile/if ((false)) keepHomesStoredMeanwhile/~cache_tests~HomeListUpdate*
whole-list-keeps-moved-copy~src/dizodi/cache/data_manager.cpp~s/return newer\(r\) \|\| heldNewer\(r\);/return newer(r) || (heldNewer(r) \&\& false);/~cache_tests~HomeListUpdate*
world-whole-list-over-later-part~src/dizodi/cache/data_manager.cpp~s/if \(homeIndex\) keepHomesStoredMeanwhile/if ((false)) keepHomesStoredMeanwhile/~sim~--seed 18 --steps 400 --unraced
world-first-list-over-stored-record~src/dizodi/cache/list_tickets.cpp~s/admitted_\.at\(k\) = ticket\.generation;//~sim~--seed 1 --steps 60 --unraced
sign-out-mesh-files-need-a-stack~src/dizodi/mesh/mesh_network_builder.cpp~s/(\s*)(if \(auto forgotten = stack::forgetStoredNetwork)/$1if (!pmesh::madeMeshStack()) return;$1$2/~services_account_tests~SignOutTest.RemovesTheMeshFiles*
sign-out-makes-the-mesh-stack~src/dizodi/mesh/mesh_network_builder.cpp~s/pmesh::madeMeshStack\(\)/pmesh::meshStack()/~services_account_tests~SignOutTest.RemovesTheMeshFiles*
sign-out-keeps-fresh-mesh-temporaries~src/dizodi/mesh/internal/store/network_store.cpp~s/removePrivateFile\(folder_, fileName_, std::chrono::seconds\{0\}\)/removePrivateFile(folder_, fileName_)/~services_account_tests~SignOutTest.RemovesTheMeshFiles*
sign-in-steps-after-its-sign-out~src/dizodi/services/account/auth_services.cpp~s/if \(held\.ended\(\)\) return;//; s/if \(ended\(\)\) return;//~services_account_tests~AuthServicesTest.ASignIn*
waiting-load-runs-in-the-next-session~src/dizodi/facade/internal/home_loader.cpp~s/if \(load\.generation != generation\(\)\) \{/if (false) {/~services_account_tests~AuthServicesTest.ASignInWhoseLoad*
mesh-ended-add-progress~src/dizodi/services/mesh/mesh_network_helper.cpp~s/self->registering_\.erase\(run\) \? progress : nullptr/(self->registering_.erase(run), self->didUpdateProgessing)/~services_device_tests~MeshServiceTest.ARegistrationAnswering*
mesh-bearer-reopens-4~src/dizodi/mesh/mesh_engine.h~s/kMaxReopens = 3;/kMaxReopens = 4;/~services_device_tests~MeshServiceTest.ProvisioningLinkDrops
mesh-bearer-reopen-after-cap~src/dizodi/mesh/mesh_engine.cpp~s/reopens_ >= kMaxReopens/reopens_ > kMaxReopens/~services_device_tests~MeshServiceTest.ProvisioningLinkDrops
mesh-ack-resend-5s~src/dizodi/platform/mesh/mesh_stack.h~s/acknowledgmentMessageInterval = 4\.2;/acknowledgmentMessageInterval = 5.0;/~mesh_tests~MeshDeviceEndToEndTest.AMessageWhoseStatusIsLost*
mesh-ack-never-resent~src/dizodi/mesh/internal/stack/network_traffic.cpp~s/if \(\(\*copies\)\+\+ == 0\) return;/return;/~mesh_tests~MeshDeviceEndToEndTest.AMessageWhoseStatusIsLost*
mesh-paused-add-link-close-ignored~src/dizodi/mesh/mesh_engine.cpp~s/before\(effectiveStatus\(\), KVAddDeviceStatus::ADD\) &&(\s*)action/before(status, KVAddDeviceStatus::ADD) &&$1action/~mesh_tests~MeshDeviceEndToEndTest.LinkDroppedWhileTheAddIsPaused*
router-sends-for-ended-session~src/dizodi/rest/router.cpp~s/if \(call\.sessionEnded\(\)\) \{/if (false) {/~rest_tests~RouterSendingTest.ARequestOfACallWhoseSessionEndedIsNotSent
release-leaves-requests~src/dizodi/rest/router.cpp~s/if \(sent\.service && \*flight\) \{/if (false) {/~services_session_tests~EachRequest/CloudCallReleaseTest.*userGroups:EachRequest/CloudCallReleaseTest.*productModels_Request1
release-leaves-exchanges~src/dizodi/hub/hub_exchange.cpp~s/if \(!request\.service->whenGone\(serviceWatch\)\)/if (false \&\& !request.service->whenGone(serviceWatch))/~services_session_tests~EachWait/SessionTableReleaseTest.*settingsQuery:EachWait/SessionTableReleaseTest.*smartModeGet
zigbee-add-first-step-after-release~src/dizodi/services/device/device_services_zigbee.cpp~s/if \(life\.gone\(\)\) return dizodi::detail::endGone\(completion\);//~services_device_tests~ZigbeePairingTest.AnAddWhoseServiceGoesBeforeItsFirstStepEndsOnce
exchange-outside-its-session~src/dizodi/hub/hub_exchange.cpp~s/if \(!state->request\.session\) state->request\.session\.emplace\(context\);//~hub_tests~HubExchangeTest.ASignOutEndsTheExchangesOfItsSession
exchange-of-an-ended-session-starts~src/dizodi/hub/hub_exchange.cpp~s/if \(request\.session->ended\(\)\) return finish/if ((false)) return finish/~hub_tests~HubExchangeTest.ASignOutEndsTheExchangesOfItsSession
hub-topic-without-eid~src/dizodi/hub/hub_target.cpp~s/if \(levels\.ok\(\) && !eid\)/if (false)/~services_device_tests~DeviceServicesHubTest.ARecordWithoutHomeOrEidReachesNoHub
root-topic-skips-home-check~src/dizodi/hub/root_exchange.cpp~s/return elementTopicLevels\(cache, device\.locationID, device\.eid\);/(void)cache;\n  return std::vector<std::string>{"dev", device.locationID.value_or(""), device.eid ? std::to_string(*device.eid) : "", "cmd"};/~services_home_tests~GroupHubTest.ARootWithoutEidOrHomeIsNotAsked
join-announcement-skips-home-check~src/dizodi/services/device/device_services.cpp~s/control\.checkedTopic\("join announcement", dizodi::hub::deviceTopicLevels\(cache, \*root\)\)/control.commandTopic({"dev", root->locationID.value_or(""), dizodi::device::decimalOr(root->eid), "cmd"})/~services_device_tests~DeviceServicesHubTest.ARecordWithoutHomeOrEidReachesNoHub
map-entry-refusal-throws~src/dizodi/core/json_stream.h~s/static constexpr Refusal kRefused = refusalOf<T>\(\);/static constexpr Refusal kRefused{};/~core_tests~JsonEvents.BadMapEntriesAreRecordedWithoutAThrow
record-refusal-throws~src/dizodi/core/json_stream.cpp~s/if \(!current\(\)->ops\.refused\.refuses\(kind\)\) return false;/if (!current()->ops.refused.refuses(kind) || true) return false;/~core_tests~JsonEvents.BadMapEntriesAreRecordedWithoutAThrow
record-close-throws~src/dizodi/core/json_stream.cpp~s/bad->second = bad->second\.under\(f\.key\);\s*return &bad->second;/throw bad->second.under(f.key);/~core_tests~JsonEvents.BadMapEntriesAreRecordedWithoutAThrow
integer-refuses-fractions~src/dizodi/core/json_stream.h~s/\{but\(\{K::whole, K::floating\}\), "expected an integer"\}/{but({K::whole}), "expected an integer"}/~core_tests~JsonEvents.RecordsReadAsTheTreeReadsThem
number-refusal-reason~src/dizodi/core/json_stream.h~s/\{but\(\{K::whole, K::floating\}\), "expected a number"\}/{but({K::whole, K::floating}), "expected an integer"}/~core_tests~JsonEvents.RecordsReadAsTheTreeReadsThem
decode-list-records-uncounted~src/dizodi/core/json_stream.h~s/T& next\(\) \{\s*stack_\.charge\(sizeof\(T\)\);/T& next() {/~core_tests~JsonEvents.WhatATextDecodesToIsBoundedAtItsLimit
decode-tree-opened-uncounted~src/dizodi/core/json_stream.cpp~s/== Opened::tree\) treeOpen\(object\);/== Opened::tree) tree_.open(object ? Json::value_t::object : Json::value_t::array);/~core_tests~JsonEvents.WhatATextDecodesToIsBoundedAtItsLimit
decode-tree-values-uncounted~src/dizodi/core/json_stream.cpp~s/(void treeValue\(Json v\) \{)\s*charge\(treeSlotBytes\(\) \+ treeValueBytes\(v\)\);/$1/~core_tests~JsonEvents.WhatATextDecodesToIsBoundedAtItsLimit
decode-tree-members-uncounted~src/dizodi/core/json_stream.cpp~s/charge\(treeMemberBytes\(name\)\);//~core_tests~JsonEvents.ATreeCountsAtLeastWhatItTakesOfTheHeap
world-write-sent-twice~src/dizodi/rest/router.cpp~s/\n(  platform::httpClient\(\)->send\(httpRequestOf\(std::move\(request\))/\n  if (request.method == KVXRequestMethod::post) platform::httpClient()->send(httpRequestOf(UrlRequest(request), nullptr), [](HttpResult) {});\n$1/~sim~--seed 90 --steps 60 --unraced
world-device-update-keeps-old-label~src/dizodi/services/device/device_requests.cpp~s/stored\.\*field = sent\.\*field;/stored.*field = base.*field;/~sim~--seed 57 --steps 60 --unraced
world-sign-out-mesh-file-needs-a-stack~src/dizodi/mesh/mesh_network_builder.cpp~s/(\s*)(if \(auto forgotten = stack::forgetStoredNetwork)/$1if (!pmesh::madeMeshStack()) return;$1$2/~sim~--seed 22 --steps 60 --unraced
mesh-add-registers-after-sign-out~src/dizodi/services/mesh/mesh_network_helper.cpp~s/addSession_\)\);/std::nullopt));/~services_device_tests~MeshServiceTest.*
schedule-smidless-sends~src/dizodi/services/automation/schedule_services.cpp~s/(if \(!toSmart\.smid\) \{)/$1 context_.router.request<bool>(KVXApiRouter::getDevice({{"uuid", "planted"}}), [](auto, auto) {});/~services_automation_tests~ScheduleServicesTest.ASmartsScheduleAtALocalTime
ir-detail-without-address-sends~src/dizodi/services/device/device_services_ir.cpp~s/(if \(!address \|\| !brand \|\| !type\) \{)/$1 dizodi::ir::requestIrRemoteDetail(context_.router, "1", KVXManufacturer::DAIKIN, KVXProductCategoryType::AC, [](auto, auto) {});/~services_device_tests~IrCatalogueTest.DetailWithoutAddressBrandOrProductSendsNothing
authen-code-without-verify-id-sends~src/dizodi/services/account/user_services.cpp~s/(if \(!settings->verifyId\) \{)/$1 context_.router.request<bool>(KVXApiRouter::getDevice({{"uuid", "planted"}}), [](auto, auto) {});/~services_account_tests~UserServicesTest.AuthorisationCodeTakesTwoRequests
world-device-delete-keeps-it~src/dizodi/services/device/device_services.cpp~s/cache\.removeDevice\(device\.uuid\.value_or\(""\), \[&\]/cache.removeDevice("", [&]/~sim~--seed 46 --steps 60 --unraced
world-create-appends-a-copy~src/dizodi/cache/data_manager.cpp~s/if \(auto seq = find\(list, \*record\)\) \{/if (auto seq = find(list, *record); seq && event != codes.create) {/~sim~--seed 5 --steps 60 --unraced
keeps-a-gone-selection~src/dizodi/cache/data_manager.cpp~s/if \(listIsComplete && \(!selected/if (!listIsComplete && (!selected/~cache_tests~DataCache.RestoreSelectedLocation
world-mesh-add-keeps-no-session~src/dizodi/services/device/device_services_mesh.cpp~s/progress, finish, session\);/progress, finish);/; s/    dizodi::device::watchBluetoothRunsSession\(parts\.lock\(\), scope\);/    if (false) dizodi::device::watchBluetoothRunsSession(parts.lock(), scope);/~sim~--seed 31 --steps 60 --unraced
world-sync-baseline-claims-an-unfetched-version~src/dizodi/services/sync/sync_services.cpp~s/if \(verdict == FetchVerdict::unchanged\) run->baseline\[slot\] = fallback;/if (verdict == FetchVerdict::unchanged) (void)fallback;/~sim~--seed 370 --steps 60 --unraced
world-plug-setup-drops-the-app-delegate~src/dizodi/services/device/device_services_sarn.cpp~s/\n(  wifiSelectionHandler = selectionForwarder)/\n  setSarnDelegate(nullptr);\n$1/~sim~--seed 9 --steps 400 --unraced
smart-trigger-update-ignores-cached-keys~src/dizodi/services/smart/smart_services_triggers.cpp~s/if \(smart\.smid && smart\.type && smart\.subType\) return smart;/return smart;/~services_smart_tests~SmartHubTest.ASmartNamedByItsUuidAloneIsUpdatedUnderItsCachedKeys
smart-trigger-move-unbinds-under-new-smart~src/dizodi/services/smart/smart_services_triggers.cpp~s/  if \(!held \|\| held == to\.uuid\) return to;/  return to;/~services_smart_tests~SmartHubTest.AnUpdateMovingATriggerUnbindsItWhereItIsBound
smart-trigger-move-rolls-back-under-new-smart~src/dizodi/services/smart/smart_services_triggers.cpp~s/cachedTriggerAt\(cache, from\.uuid\.value_or\(""\), trigger\)/cachedTriggerAt(cache, to.uuid.value_or(""), trigger)/; s/\[weak, &cache, session, ticket, from, trigger, rebind, completion\]/[weak, \&cache, session, ticket, from, to, trigger, rebind, completion]/~services_smart_tests~SmartHubTest.AnUpdateMovingATriggerUnbindsItWhereItIsBound
smart-trigger-update-refused-with-add-code~src/dizodi/services/smart/smart_services_triggers.cpp~s/if \(!from\) return fail\(requests::somethingWrongError\(\)\);/if (!from) return fail(requests::somethingWrongError(KVXErrorCode::bindSmartTriggerFailed));/~services_smart_tests~SmartHubTest.AnUpdateWhoseFrameWouldNotNameTheTriggerIsRefusedBeforeAnything
smart-trigger-update-unbinds-under-an-uncached-smart~src/dizodi/services/smart/smart_services_triggers.cpp~s/  return requests::cachedSmart\(cache, held\);/  if (auto smart = requests::cachedSmart(cache, held)) return smart;\n  return to;/~services_smart_tests~SmartHubTest.AnUpdateWhoseFrameWouldNotNameTheTriggerIsRefusedBeforeAnything
list-answer-from-first-attempt~src/dizodi/cache/data_manager.cpp~s/dizodi::detail::answeringTicket\(\)\);\n  return sent;/std::uint64_t{0});\n  return sent;/~services_home_tests~GroupServicesTest.*
home-part-speaks-for-every-home~src/dizodi/services/automation/internal/service_steps.h~s/if \(record\.locationID != ticket\.home \|\| !uuid \|\| !\*uuid\) continue;/if (!uuid || !*uuid) continue;/~services_automation_tests~*ServicesTest.AHomePartAskedAfterAnUpdateIsTheLaterWord
home-part-drop-unnoted~src/dizodi/cache/data_manager.cpp~s/  for \(const auto& uuid : dropped\) listTickets_->removedByList/  for (const auto& uuid : dropped) if (false) listTickets_->removedByList/~services_automation_tests~ScenarioServicesTest.AHomePartAskedAfterAnUpdateIsTheLaterWord
home-part-held-unnoted~src/dizodi/cache/data_manager.cpp~s/  for \(const auto& uuid : held\) listTickets_->listedByList/  for (const auto& uuid : held) if (false) listTickets_->listedByList/~services_automation_tests~ScenarioServicesTest.AHomePartAskedAfterAnUpdateIsTheLaterWord
router-sign-out-leaves-requests-under-way~src/dizodi/rest/router.cpp~s/if \(\*answer\) ended\.push_back\(std::exchange\(\*answer, nullptr\)\);/(void)answer;/~rest_tests~RouterSendingTest.ASignOutEndsEveryRequestOfItsSessionAtOnce
router-repeats-after-sign-out~src/dizodi/rest/router.cpp~s/: std::exchange\(refreshes_, \{\}\)\) \{/: std::map<std::string, Refresh>()) {/~rest_tests~RouterSendingTest.ARefresherThatSucceedsAfterTheSignOutRepeatsNothing
router-refreshes-after-sign-out~src/dizodi/rest/router.cpp~s/if \(sent\.session != session\(\)\) return;//~rest_tests~RouterSendingTest.A401AfterItsSessionOrCallEndedAsksNoRefresher
router-refreshes-for-ended-call~src/dizodi/rest/router.cpp~s/!sent\.repeated && !sent\.callHasEnded\(\) &&/!sent.repeated \&\&/~rest_tests~RouterSendingTest.A401AfterItsSessionOrCallEndedAsksNoRefresher
product-list-stored-after-sign-out~src/dizodi/services/product/product_services.cpp~s/if \(merged && !session\.ended\(\)\)/if (merged)/~services_product_tests~ProductServices.ASignOutWhileTheSecondListIsUnderWayStoresNothing
smart-cmd-undo-after-sign-out~src/dizodi/services/smart/smart_services_cmds.cpp~s/self && error && !session\.ended\(\)\) undo/self && error) undo/~services_smart_tests~SmartHubTest.ARollbackAfterTheSessionEndedReachesNoHubTheNextUserAlsoHas
smart-cmd-rebind-after-sign-out~src/dizodi/services/smart/smart_services_cmds.cpp~s/else if \(auto self = weak\.lock\(\); self && !session\.ended\(\)\)/else if (auto self = weak.lock(); self)/~services_smart_tests~SmartHubTest.ARollbackAfterTheSessionEndedReachesNoHubTheNextUserAlsoHas
smart-trigger-rebind-after-sign-out~src/dizodi/services/smart/smart_services_triggers.cpp~s/if \(self && !session\.ended\(\)\) \{/if (self) {/~services_smart_tests~SmartHubTest.ARollbackAfterTheSessionEndedReachesNoHubTheNextUserAlsoHas
smart-trigger-rollback-binds-the-update~src/dizodi/services/smart/smart_services_triggers.cpp~s/(  const auto cached = cache\.smartTriggerList\(\);)/  if (!smartId.empty()) return trigger;\n$1/~services_smart_tests~SmartHubTest.ARefusedTriggerUpdateBindsBackOnlyWhatTheCacheHoldsUnderItsKey
smart-trigger-update-names-no-trigger~src/dizodi/services/smart/smart_services_triggers.cpp~s/if \(!rebind\.ok\(\) \|\| !KVXBindSmartTriggerMessage::namesTrigger\(trigger, to, context_\.cache\)\)/if (!rebind.ok())/~services_smart_tests~SmartHubTest.AnUpdateWhoseFrameWouldNotNameTheTriggerIsRefusedBeforeAnything
firmware-check-hands-a-version-after-sign-out~src/dizodi/services/device/device_services_firmware.cpp~s/completion = dizodi::detail::withinSession\(session, completion\)\]/completion]/~services_session_tests~*SessionTableTest.ASignOutEndsTheCallWhereItWaits/firmwareCheckAwaitingTheLatest_*
firmware-update-calls-a-sign-out-a-mismatch~src/dizodi/services/device/device_services_firmware.cpp~s/completion = dizodi::detail::withinSession\(context\.router\.sessionMark\(\), completion\)\]/completion]/~services_session_tests~*SessionTableTest.ASignOutEndsTheCallWhereItWaits/firmwareUpdateToAFirmwareAwaitingTheVersion_*
conversion-rollback-after-sign-out~src/dizodi/services/smart/smart_services_automation.cpp~s/if \(session->ended\(\)\) return;/(void)0;/~services_smart_tests~SmartFlowTest.AConversionThatFailsAfterTheSessionEndedTakesNothingBack
mesh-address-for-ended-session~src/dizodi/records/home/location.cpp~s/if \(error && error->kind\(\) == KVXError::Kind::unAuthenticated\)\s*return completion\(std::nullopt, std::move\(error\)\);//~records_home_tests~MeshAddressRequest.ACallWhoseSessionEndedGetsNoAddress
conversion-hands-smart-after-sign-out~src/dizodi/services/smart/smart_services_automation.cpp~s/(run->automation = automation;\s*)run->completion = dizodi::detail::withinSession\(context_\.router\.sessionMark\(\), std::move\(completion\)\);/${1}run->completion = std::move(completion);/~services_smart_tests~SmartFlowTest.AConversionThatFailsAfterTheSessionEndedTakesNothingBack
smart-automation-hands-smart-after-sign-out~src/dizodi/services/smart/smart_services_automation.cpp~s/(run->commandHandler = std::move\(addCommandCompletionHandler\);\s*)run->completion = dizodi::detail::withinSession\(context_\.router\.sessionMark\(\), std::move\(completion\)\);/${1}run->completion = std::move(completion);/~services_smart_tests~SmartFlowTest.AddSmartAutomationEndedWithTheSessionHandsNoSmart
app-store-id-kept~src/dizodi/platform/key_value_store.cpp~s/return dynamic_cast<const MemoryKeyValueStore\*>\(&store\) \|\| /return true || /~platform_tests~ClientDeviceUUIDTest.*
curl-reused-handle-keeps-timeout~src/dizodi/platform/http/internal/curl_transfer.cpp~s/if \(!held\.known \|\| held\.timeoutMs != timeoutMs\)/if (!held.known)/~platform_tests~*CurlHttpClientTest.*Handle*
curl-digest-handle-kept-as-configured~src/dizodi/platform/http/internal/curl_transfer.cpp~s/return t\.request\.method == "GET" && !t\.request\.digest;/return t.request.method == "GET";/~platform_tests~*CurlHttpClientTest.*Handle*
curl-waited-gets-whole-timeout~src/dizodi/platform/http/internal/curl_socket_loop.cpp~s/\n\s*next->request\.timeout = std::max\([^;]*\);//~platform_tests~*CurlHttpClientQueueTest.*
curl-wait-deadline-unbounded~src/dizodi/platform/http/internal/transfer_queue.cpp~s/if \(timeout >= room\) return Clock::time_point::max\(\);\s*return now \+ std::max\(timeout, std::chrono::milliseconds::zero\(\)\);/(void)room;\n  return now + timeout;/~platform_tests~*CurlHttpClientQueueTest.*
curl-wait-deadline-real-clock~src/dizodi/platform/http/internal/curl_socket_loop.cpp~s/std::move\(completion\), libraryQueue\(\)->now\(\)\);/std::move(completion), Clock::now());/~platform_tests~*CurlHttpClientQueueTest.*
curl-completion-before-waiting~src/dizodi/platform/http/internal/curl_socket_loop.cpp~s/startWaiting\(\);\n  deliver\(std::move\(completion\), std::move\(result\)\);/deliver(std::move(completion), std::move(result));\n  startWaiting();/~platform_tests~*CurlHttpClientQueueTest.*
sync-joined-event-fetch-dropped~src/dizodi/services/sync/sync_services.cpp~s/if \(auto& only = it->second\.eventOnly\) queue\.eventsOnly\.erase\(\*std::exchange\(only, std::nullopt\)\);//~services_sync_tests~SyncServicesTest.*
locate-ends-on-any-link~src/dizodi/mesh/mesh_engine.cpp~s/if \(!bearer \|\| &closed != bearer\.get\(\)\) return;//~mesh_tests~MeshEngineTest.ALocateEndsOnce*
locate-ends-on-any-link-world~src/dizodi/mesh/mesh_engine.cpp~s/if \(!bearer \|\| &closed != bearer\.get\(\)\) return;//~sim~--seed 220 --steps 60 --unraced
locate-outlives-its-service~src/dizodi/services/device/device_services_sarn.cpp~s/\n\s*meshHelper_->closeMeshEngine\(\);[^\n]*//~services_device_tests~MeshServiceTest.ALocateUnderWayEndsOnceWhenItsEngineGoes
world-locate-outlives-its-service~src/dizodi/services/device/device_services_sarn.cpp~s/\n\s*meshHelper_->closeMeshEngine\(\);[^\n]*//~sim~--seed 713 --steps 60 --unraced
bearer-late-close-speaks~src/dizodi/mesh/internal/stack/gatt_bearer.cpp~s/self->opens_ != opened/opened == 0/~mesh_tests~MeshGattBearerTest.*
link-stale-disconnect-speaks~src/dizodi/platform/ble/peripheral_link.cpp~s/peripheral != peripheral_ \|\| !connected_\)/peripheral != peripheral_)/~mesh_tests~MeshGattBearerTest.*
paused-add-reopens-proxy~src/dizodi/mesh/mesh_engine.cpp~s/before\(effectiveStatus\(\), KVAddDeviceStatus::GETCOMPOSITION_DATA\)/before(status, KVAddDeviceStatus::GETCOMPOSITION_DATA)/~mesh_tests~MeshDeviceEndToEndTest.LinkDroppedWhileTheAddIsPaused*
sarn-leaf-certificate-taken-as-ca~src/dizodi/platform/tls/ca_certificates.cpp~s/X509_check_ca\(certificate\.get\(\)\) >= 1/X509_check_ca(certificate.get()) >= 0/~services_device_tests~SarnCertificateTest.ACertificateThatIsNoCa*
mesh-add-outlives-sign-out~src/dizodi/services/device/device_services_mesh.cpp~s/    dizodi::device::watchBluetoothRunsSession\(parts\.lock\(\), scope\);/    if (false) dizodi::device::watchBluetoothRunsSession(parts.lock(), scope);/~services_device_tests~MeshServiceTest.*SignOut*:MeshServiceTest.*SignedOut*
certificate-eid-zero~src/dizodi/services/ble/sarn_certificate_update.cpp~s/hub::elementTopicLevels\(context\.cache, device\.locationID, device\.eid\)/hub::homeTopicLevels(context.cache, hub::HomeTopic::device, device.locationID, std::to_string(device.eid.value_or(0)))/~services_device_tests~SarnCertificateTest.*
ir-key-unescaped~src/dizodi/services/device/ir_remote_records.cpp~s/json::quotedText\(key\)/(std::string("\\"") + key + "\\"")/~services_device_tests~IrRemoteRecords.*
sarn-setup-outlives-session~src/dizodi/services/ble/sarn_ble_helper.cpp~s/sessionWatch_ = session_->whenEnded\(/(void)session_->whenEnded(/~services_device_tests~EachStepBeforeTheRegistration/SarnSignOutTest.*
hub-wait-outlives-session~src/dizodi/hub/hub_exchange.cpp~s/sessionWatch = request\.session->whenEnded\(/(void)request.session->whenEnded(/~services_device_tests~ActivationCodesTest.ASignOut*:ZigbeePairingTest.ASignOut*:EachHubWait/*
bluetooth-runs-outlive-session~src/dizodi/services/device/device_services_mesh.cpp~s/p->endSessionRuns\(dizodi::detail::SessionScope::endedError\(\)\);//~services_device_tests~MeshServiceTest.ASignOutEndsALocate*
group-list-without-members~src/dizodi/services/home/group_services.cpp~s/cache\.setGroupList\(all\);\s*cache\.updateGroupMembersInGroups\(\);/cache.setGroupList(all);/~services_home_tests~GroupServicesTest.AFetchedGroupListShowsTheMembersTheCacheHolds
smart-list-without-commands~src/dizodi/cache/data_manager.cpp~s/refillCmdsInSmartsLocked\(unchanged\);//~services_smart_tests~SmartServicesTest.AFetchedSmartList*
mesh-scan-outlives-sign-out~src/dizodi/services/device/device_services_sarn.cpp~s/for \(auto& scan : std::exchange\(sessionScans, \{\}\)\) scan\.end\(error\);(\s*\})/$1/~services_session_tests~EachWait/MeshSessionTableTest.*bleScan*:EachWait/MeshSessionTableTest.*FirmwareScan*:EachWait/MeshSessionTableTest.*sarnScan*
sarn-scan-outlives-sign-out~src/dizodi/services/device/device_services_sarn.cpp~s/completion = endingWithSession\(parts, dizodi::detail::SessionScope\(context_\), std::move\(completion\)\);//~services_session_tests~EachWait/MeshSessionTableTest.*sarnScanPick*
scans-outlive-release~src/dizodi/services/device/device_services_sarn.cpp~s/for \(auto& scan : std::exchange\(sessionScans, \{\}\)\) scan\.end\(error\);(\s*if \(sarn_\) sarn_->cancelConfig)/$1/~services_session_tests~EachWait/MeshSessionTableReleaseTest.*Scan*
device-presence-unfollowed~src/dizodi/cache/data_manager.cpp~s/followDevicePresenceLocked\(enteredOrLeft\(applied\), posts\);/(void)enteredOrLeft(applied); (void)posts;/g~cache_tests~DataCache.ViewsOfCachedDevicesFollow*
mqtt-shutdown-keeps-calls~src/dizodi/hub/mqtt_helper.cpp~s/(finishConnects\(mqttUnavailable\(kGone\)\);)\s*runShutDownWatches\(\);/$1/~hub_tests~HubExchangeTest.*
mqtt-end-keeps-calls~src/dizodi/hub/mqtt_helper.cpp~s/(g\.expiry\.cancel\(\);)\s*runShutDownWatches\(\);/$1/~hub_tests~HubExchangeTest.*
world-plug-setup-writes-after-sign-out~src/dizodi/services/ble/sarn_ble_helper.cpp~s/  release\(\);\n  if \(!report\) return;/  if (!later) release();\n  if (!report) return;/; s/ \|\| !sessionData\(\)\) return false;/) return false;/~sim~--seed 30 --steps 60 --unraced
smart-stored-without-its-views~src/dizodi/cache/data_manager.cpp~s/if \(smart\) showCachedViews\(\*lists_, \*smart\);//~cache_tests~DataCache.AGroupOrSmartThatEntersByOneChange*
world-smart-stored-without-its-views~src/dizodi/cache/data_manager.cpp~s/if \(smart\) showCachedViews\(\*lists_, \*smart\);//~sim~--seed 6 --steps 400 --unraced
group-enters-without-members~src/dizodi/cache/data_manager.cpp~s/if \(applied\.after && !applied\.before\) refillMembersOf\(\*lists_, \*applied\.after\);//~cache_tests~DataCache.AGroupOrSmartThatEntersByOneChange*
device-mac-swap-follows-one~src/dizodi/cache/data_manager.cpp~s/for \(const auto& uuid : \{before, after\}\)/for (const auto& uuid : {before ? before : after})/~cache_tests~DataCache.ViewsOfCachedDevicesFollow*
trigger-views-by-command-device~src/dizodi/cache/data_manager.cpp~s/if \(named\(ls\.triggers\)\)/if (named(ls.cmds))/~cache_tests~DataCache.ViewsOfCachedDevicesFollow*
trigger-views-only-with-commands~src/dizodi/cache/data_manager.cpp~s/  if \(triggers\) refillTriggersInSmartsLocked\(posts\);/  if (cmds && triggers) refillTriggersInSmartsLocked(posts);/~cache_tests~DataCache.ViewsOfCachedDevicesFollow*
publish-refusals-never-reset~src/dizodi/platform/mqtt/mosquitto_client.cpp~s/refused = std::exchange\(s->refused_, 0\);/refused = s->refused_;/~platform_tests~MqttClientTest.AStalledBroker*
unlink-deletes-after-sign-out~src/dizodi/services/camera/qmx_camera_services.cpp~s/if \(session\.ended\(\)\) \{\n    if \(completion\) completion\(std::nullopt, KVXError::unAuthenticated\(\)\);\n    return;\n  \}\n//~services_camera_tests~QmxCameraServicesTest.Unlink*
fallback-after-sign-out~src/dizodi/hub/device_control_helper.cpp~s/session && session->ended\(\)/session \&\& false/~hub_tests~DeviceControlHelperTest.*
reload-goes-on-after-sign-out~src/dizodi/facade/internal/home_loader.cpp~s/this->generation\(\) == generation;/true;/~services_session_tests~EachRequest*/CloudCallTableTest.*refreshUserData*
user-info-step-outlives-sign-out~src/dizodi/services/account/auth_services.cpp~s/const dizodi::detail::SessionHeldCompletion<bool> held\(.*?\n      \}\);\n  const dizodi::ErrorCompletion end = \[held\].*?\n  \};/const dizodi::ErrorCompletion end = [completion](std::optional<KVXError> error) { if (completion) completion(std::move(error)); };/s~services_session_tests~EachRequest*/CloudCallTableTest.*userInfoStep*
world-unlink-chain-takes-the-session-of-now~src/dizodi/services/camera/qmx_camera_services.cpp~s/  if \(session\.ended\(\)\) \{\n    if \(completion\) completion\(std::nullopt, KVXError::unAuthenticated\(\)\);\n    return;\n  \}\n//; s/dizodi::detail::chainLink\(session, \[&\] \{/[&] {/; s/(\}\);\n  )\}\);\n\}\n\nvoid KVXQmxCameraServices::addCameraWith/$1}();\n}\n\nvoid KVXQmxCameraServices::addCameraWith/~sim~--seed 12 --steps 60 --unraced
world-fallback-after-sign-out~src/dizodi/hub/device_control_helper.cpp~s/session && session->ended\(\)/session \&\& false/~sim~--seed 127 --steps 60 --unraced
world-certificate-update-outlives-sign-out~src/dizodi/services/device/device_services_sarn.cpp~s/(\n  \}\n)  if \(certificateUpdater_\) certificateUpdater_->cancelUpdate\(error\);\n/$1/~sim~--seed 229 --steps 60 --unraced
named-firmware-update-hides-sign-out~src/dizodi/services/device/device_services_firmware.cpp~s/completion = dizodi::detail::withinSession\(context\.router\.sessionMark\(\), completion\)\]/completion]/~services_device_tests~EachHubWait/HubWaitSignOutTest.*firmwareUpdateNamed*
bluez-removed-peripheral-entries-kept~src/dizodi/platform/ble/bluez/bluez_adapter.cpp~s/\n    std::erase_if\(peripherals_, \[\]\(const auto& entry\) \{ return entry\.second\.expired\(\); \}\);//~platform_tests~BluezAdapterTest.RemovedDevicesLeaveNothingBehind
bluez-removed-object-kept~src/dizodi/platform/ble/bluez/bluez_adapter.cpp~s/if \(it->second\.empty\(\)\) objects_\.erase\(it\);//~platform_tests~BluezAdapterTest.RemovedDevicesLeaveNothingBehind
step-of-call-belongs-to-none~src/dizodi/core/service_life.cpp~s/const ServiceCall call\(service\);/const ServiceCall call(std::nullopt);/~services_session_tests~EachRequest/CloudCallReleaseTest.*updatePartnerPassword*
user-info-step-outlives-release~src/dizodi/services/account/auth_services.cpp~s/dizodi::detail::heldByService\(life_\.mark\(\), context_\.queue, std::move\(completion\)\)/std::move(completion)/~services_session_tests~EachRequest/CloudCallReleaseTest.*userInfoStep*
product-list-stored-after-release~src/dizodi/services/product/product_services.cpp~s/if \(dizodi::detail::isServiceGone\(error\)\) \{/if (false) {/~services_session_tests~EachRequest/CloudCallReleaseTest.*productModels*
firmware-release-hidden~src/dizodi/services/device/device_services_firmware.cpp~s/if \(dizodi::detail::isServiceGone\(error\)\) return/if (false) return/g~services_session_tests~EachWait/SessionTableReleaseTest.*firmware*
smart-automation-outlives-release~src/dizodi/services/smart/smart_services_automation.cpp~s/  run->completion = dizodi::detail::heldByService\(run->services, context_\.queue, std::move\(run->completion\)\);\n  const auto ticket/  const auto ticket/~services_session_tests~EachWait/SessionTableReleaseTest.*smartAutomationBindingTheCommand
trigger-step-after-automations-released~src/dizodi/core/internal/service_gone.h~s/if \(call\.gone\(\)\) return nullptr;/if (call.gone() \&\& false) return nullptr;/~services_session_tests~EachTrigger/AutomationTriggerReleaseTest.*
EOF
)

# The faults asked for, numbered in the order above.
selected=()
while IFS= read -r line; do
  [ -n "$line" ] || continue
  name=${line%%~*}
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx -- "$name"; then continue; fi
  selected+=("$line")
done <<<"$faults"
[ ${#selected[@]} -gt 0 ] || { echo "no such fault: $*" >&2; exit 2; }

# A fresh copy of the working tree (tracked and new files, as they are now).
prepare() {
  local tree=$1
  rm -rf "$tree"
  mkdir -p "$tree"
  git ls-files -z --cached --others --exclude-standard | tar -cf - --null -T - | tar -xf - -C "$tree"
  cmake -S "$tree" -B "$tree/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DDIZODI_WERROR=ON -DDIZODI_SANITIZE=ON -DBUILD_SHARED_LIBS=ON -DDIZODI_EXPORT_INTERNALS=ON -DDIZODI_BUILD_BENCH=OFF \
    -DDIZODI_BUILD_EXAMPLES=OFF >"$tree.configure.log"
}

# One fault in `tree`: planted, built, run, taken out again.
try_fault() {
  local tree=$1 name=$2 file=$3 change=$4 program=$5 filter=$6
  local build=$tree/build/asan log=$scratch/$name.log outcome failed
  cp "$tree/$file" "$tree.original"
  perl -0pi -e "$change" "$tree/$file"
  if cmp -s "$tree/$file" "$tree.original"; then
    outcome="not planted (the code changed)"
  elif ! cmake --build "$build" -j "$build_jobs" --target "$program" >"$log" 2>&1; then
    outcome="build failed (see $log)"
  elif [ "$program" = sim ]; then
    # shellcheck disable=SC2086 # the arguments, word by word
    if timeout 900 "$build/tests/sim" $filter >>"$log" 2>&1; then
      outcome="MISSED"
    else
      outcome="caught by sim $filter ($(grep -m1 -oE 'broken at step [0-9]+' "$log" || echo "see $log"))"
    fi
  elif timeout 900 "$build/tests/$program" --gtest_filter="$filter" >>"$log" 2>&1; then
    outcome="MISSED"
  else
    failed=$(grep -oE '^\[  FAILED  \] [[:alnum:]_/]+\.[[:alnum:]_/]+' "$log" | sed 's/^\[  FAILED  \] //' | sort -u |
      paste -sd' ' - || true)
    outcome="caught by ${failed:-a crash (see $log)}"
  fi
  cp "$tree.original" "$tree/$file"
  printf '%-30s %s\n' "$name" "$outcome"
}

# Copy n takes faults n, n + JOBS, n + 2 JOBS, ...; each line is printed as
# its fault ends and kept for the summary in the order above.
worker() {
  local slot=$1 tree=$scratch/tree-$1 i
  prepare "$tree"
  for ((i = slot; i < ${#selected[@]}; i += jobs)); do
    IFS='~' read -r name file change program filter <<<"${selected[$i]}"
    try_fault "$tree" "$name" "$file" "$change" "$program" "$filter" | tee "$scratch/result-$(printf '%03d' "$i")"
  done
}

mkdir -p "$scratch"
rm -f "$scratch"/result-*
pids=()
for ((slot = 0; slot < jobs && slot < ${#selected[@]}; ++slot)); do
  worker "$slot" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

echo "---"
cat "$scratch"/result-*
total=${#selected[@]}
caught=$(cat "$scratch"/result-* | grep -c ' caught by ' || true)
echo "$caught of $total faults caught"
[ "$caught" -eq "$total" ]
