// The engine's configuration chain: one step per status, each reply of the
// node moving the status on.
#include <cstdio>
#include <string>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/log.h"
#include "dizodi/records/device/internal/mesh_light.h"
#include "dizodi/records/home/group.h"
#include "dizodi/mesh/internal/engine_support.h"
#include "dizodi/mesh/mesh_engine.h"
#include "dizodi/mesh/secure_key.h"

namespace pmesh = dizodi::platform::mesh;
namespace codec = dizodi::mesh;

namespace {

using dizodi::mesh::before;
using dizodi::mesh::meshLog;

// Pads to at least four digits, so address 0x5 prints as 0x0005, while a longer opcode such as
// 0xE11102 prints in full. The buffer holds "0x", the eight digits of the largest value and the
// end mark.
std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(v));
  return buf;
}

constexpr const char* kTryAgain = "An error occurred, please try again later";

}  // namespace

// During a pause status is only STOP and the real step sits in backupStatus. A test of how far the
// chain has come has to ask here, as resetNode does.
KVAddDeviceStatus KVXMeshEngine::effectiveStatus() const {
  return status == KVAddDeviceStatus::STOP ? backupStatus : status;
}

// Moves the chain on after a reply. In a pause the next step is only noted in backupStatus and
// nothing is sent; otherwise the step runs at once.
void KVXMeshEngine::advance(KVAddDeviceStatus next) {
  if (status == KVAddDeviceStatus::STOP) {
    backupStatus = next;
    return;
  }
  // Has to come before runConfiguration, which picks the step to send from status.
  status = next;
  runConfiguration();
}

// Sends to the node's own address and starts the wait for its answer. It accepts an empty message,
// so a codec result can be passed in unchecked and comes back as an error. It never ends the chain
// itself: the steps turn an error into fail, while resetNode goes on to endReset.
dizodi::detail::Result<void> KVXMeshEngine::sendConfig(const std::optional<codec::AccessMessage>& message,
                                                       std::optional<std::uint8_t> ttl) {
  if (!message || !node || !meshNetworkManager) return pmesh::stackError("The message cannot be formed");
  auto bytes = codec::encodeAccessMessage(*message);
  if (!bytes) return pmesh::stackError("The message cannot be formed");
  pmesh::OutgoingMessage out;
  out.accessPayload = std::move(*bytes);
  out.destination = node->unicastAddress;
  out.ttl = ttl;
  const auto result = meshNetworkManager->send(out);
  if (!result.ok()) {
    meshLog("send " + hex(message->opcode) + " refused: " + result.error().description());
    return result.error();
  }
  meshLog("sent " + hex(message->opcode) + " to " + hex(node->unicastAddress) + ", handle " +
          std::to_string(result.value()));
  // A reset starts no wait, because messageReceived ignores the node's answer to it.
  // didSendMessage or failedToSendMessage ends it instead, and a running timer would lead into
  // retryOrFail.
  if (message->opcode != codec::kNodeReset) awaitReply();
  return {};
}

// Finds the key in the plan of buildProductConfig: the first bind item met with the same model and
// company decides. Both ids must match, so a model without a company does not match a vendor model
// of the same number. The result is the key's own index, not its position in the key list.
std::optional<std::uint16_t> KVXMeshEngine::boundKeyOf(const pmesh::Model& model) const {
  for (const auto& [key, item] : productConfig) {
    auto bind = std::dynamic_pointer_cast<ProductAppKeyToModelConfig>(item);
    if (bind && bind->appKey && bind->model && bind->model->modelIdentifier == model.modelIdentifier &&
        bind->model->companyIdentifier == model.companyIdentifier) {
      return bind->appKey->index;
    }
  }
  return std::nullopt;
}

// Works only after buildProductConfig has set vendorModel and its element address and has planned
// a bind for that model. The message goes to the element that holds the model, which on a node
// with several elements need not be the node's first address.
dizodi::detail::Result<void> KVXMeshEngine::sendVendor(const RuntimeVendorMessage& message) {
  if (!vendorModel || !vendorElementAddress_ || !meshNetworkManager) return pmesh::stackError("No vendor model");
  const auto key = boundKeyOf(*vendorModel);
  if (!key) return pmesh::stackError("The vendor model has no application key");
  pmesh::OutgoingMessage out;
  out.accessPayload = *codec::encodeAccessMessage(message.accessMessage());
  out.destination = *vendorElementAddress_;
  out.appKeyIndex = key;
  out.segmented = message.isSegmented;
  out.highSecurity = message.security == RuntimeVendorMessage::Security::high;
  const auto result = meshNetworkManager->send(out);
  if (!result.ok()) return result.error();
  meshLog("sent vendor " + hex(message.opCode) + " to " + hex(*vendorElementAddress_) + ", handle " +
          std::to_string(result.value()));
  awaitReply();
  return {};
}

// Sends the request that belongs to status and mostly leaves moving on to the reply. A status
// without a case, such as STOP or SEND_HUB_ADDR, sends nothing. Once the chain has finished, late
// timers and replies that get here have no effect.
void KVXMeshEngine::runConfiguration() {
  if (finished_) return;
  switch (status) {
    case KVAddDeviceStatus::GETCOMPOSITION_DATA:
      raiseProgress(5, 13);
      getCompositionData();
      break;
    case KVAddDeviceStatus::GETDEFAULT_TTL:
      raiseProgress(10, 23);
      getDefaultTtl();
      break;
    case KVAddDeviceStatus::BIND_APPKEYTONODE:
      raiseProgress(5, 38);
      bindAppKeys();
      break;
    case KVAddDeviceStatus::SETNETWORKTRANSMIT:
      raiseProgress(10, 43);
      setNetworkTransmit();
      break;
    case KVAddDeviceStatus::PRODUCTCONFIG:
      runProductConfig();
      break;
    case KVAddDeviceStatus::SEND_SECURE_KEY:
      // This completion runs when the attempts are used up without a confirmed key, and the chain
      // then goes to ADD all the same. The weak pointer keeps a waiting timer from holding the
      // engine alive.
      sendSecureKeyMessageToVendorModel([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        meshLog("attempt send sercure key: time out...");
        self->raiseProgress(1, 96);
        self->status = KVAddDeviceStatus::ADD;
        self->runConfiguration();
      });
      break;
    case KVAddDeviceStatus::ADD: {
      if (!node || !meshNetworkManager) break;
      // The record is read again by address, so the owner is handed what the network holds now. If
      // the network no longer knows the node, the setup fails.
      auto found = meshNetworkManager->node(node->unicastAddress);
      if (!found) {
        fail(kTryAgain);
        break;
      }
      closeAll();
      finish(found, std::nullopt);
      break;
    }
    default:
      break;
  }
}

void KVXMeshEngine::getCompositionData() {
  meshLog("getCompositionData");
  if (!sendConfig(codec::compositionDataGet(0), 6).ok()) fail(kTryAgain);
}

void KVXMeshEngine::getDefaultTtl() {
  meshLog("getTtl...");
  if (!sendConfig(codec::defaultTtlGet()).ok()) fail(kTryAgain);
}

// Sends one application key to the node per call; tying keys to models comes later in applyItem.
// Entries of appKeyIndexes are positions in the network's key list. With {0, 2} the first call
// sends keys[0], the reply raises index to 1, the second call sends keys[2], and index 2 then
// leads to SETNETWORKTRANSMIT.
void KVXMeshEngine::bindAppKeys() {
  if (index >= static_cast<std::int64_t>(appKeyIndexes.size())) return;
  meshLog("bindAppKeys...");
  const auto k = appKeyIndexes[static_cast<std::size_t>(index)];
  const auto keys = meshNetworkManager->applicationKeys();
  if (k >= 0 && static_cast<std::size_t>(k) < keys.size()) {
    const auto& key = keys[static_cast<std::size_t>(k)];
    if (!sendConfig(codec::appKeyAdd(0, key.index, key.key)).ok()) fail(kTryAgain);
  } else {
    // A position outside the key list ends the key round, and later entries are not sent. The
    // status stays BIND_APPKEYTONODE, but the chain still goes on, since messageReceived knows the
    // answer by its type and not by the status.
    setNetworkTransmit();
  }
}

void KVXMeshEngine::setNetworkTransmit() {
  meshLog("setNetworkTransmit...");
  if (!sendConfig(codec::networkTransmitSet(2, 1)).ok()) fail(kTryAgain);
}

// Takes the owner's answer to didProvisioningSuccess and starts the product plan. Without an
// address the target's group is used, and without a group 0, which the plan treats as no group.
void KVXMeshEngine::onDeviceInformation(std::optional<std::int64_t> groupAddress) {
  if (finished_) return;
  if (!groupAddress) groupAddress = target && target->group ? target->group->elementID.value_or(0) : 0;
  // Checked before the cast to 16 bits, which would turn 0x1C200 into 0xC200, a different group
  // that looks valid.
  if (*groupAddress < 0 || *groupAddress > 0xFFFF) {
    fail("Invalid group address " + std::to_string(*groupAddress));
    return;
  }
  buildProductConfig(static_cast<std::uint16_t>(*groupAddress));
  // buildProductConfig may have ended the chain over a missing key, and the plan must not be
  // started then.
  if (finished_) return;
  advance(KVAddDeviceStatus::PRODUCTCONFIG);
}

// Walks the node's elements and models and lists the binds and subscriptions that the product type
// calls for, numbered from 0. It also notes the model that sendVendor will talk to. A light's
// model 0x1000 with group 0xC200 gives four items: keys 0 and 2, the common group and the own
// group. An empty list is valid and leads straight to sendVendorId.
void KVXMeshEngine::buildProductConfig(std::uint16_t groupAddress) {
  using T = KVXProductType;
  productConfig.clear();
  // Starts one below the first item, because runProductConfig counts up before it reads.
  countConfig = -1;
  if (!node || !meshNetworkManager) return;
  const auto current = meshNetworkManager->node(node->unicastAddress);
  if (!current) return;
  node = current;
  const auto keys = meshNetworkManager->applicationKeys();
  // Without a product type no rule applies.
  if (!target || !target->productType) return;
  const KVXProductType type = *target->productType;
  bool keysInvalid = false;

  for (const auto& element : current->elements) {
    for (const auto& model : element.models) {
      const auto add = [&](std::shared_ptr<BaseConfig> item) {
        // The size is read before the new entry is made, so keys run 0, 1, 2 without gaps.
        // runProductConfig depends on that when it looks items up by count.
        productConfig[static_cast<std::int64_t>(productConfig.size())] = std::move(item);
      };
      // Here k is a position in the key list. A missing key only sets the flag; the check after
      // the rules for each model ends the build.
      const auto bind = [&](std::size_t k) {
        if (k >= keys.size()) {
          keysInvalid = true;
          return;
        }
        auto item = std::make_shared<ProductAppKeyToModelConfig>(current, element, model);
        item->appKey = keys[k];
        add(item);
      };
      const auto subscribe = [&](std::uint16_t address) {
        auto item = std::make_shared<ProductSubribeConfig>(current, element, model);
        item->addressSubcribe = address;
        add(item);
      };
      const auto all = [&] { subscribe(KVXMeshKivo::GROUP_ALL); };
      const auto group = [&] {
        // Leaves out 0, the value for no group, and everything else up to and including 0xC15B.
        if (groupAddress > 0xC15B) subscribe(groupAddress);
      };
      // Each call replaces the one before, so with several matching models the last in element
      // order receives the vendor messages.
      const auto vendor = [&] {
        vendorModel = model;
        vendorElementAddress_ = element.unicastAddress;
      };
      const auto id = model.modelIdentifier;
      const auto company = model.companyIdentifier;
      const bool maker = company == codec::kCompanyMaker;

      if (type == T::BM_Switch || type == T::BM_Switching || type == T::BM_Plug) {
        // The position of the product's own key, counted from 0: a plug needs at least five keys
        // in the network, the two switch types at least four.
        const std::size_t own = type == T::BM_Plug ? 4 : 3;
        const bool enough = keys.size() > own;
        if (!company && id == 0x1000) {
          if (!enough) {
            keysInvalid = true;
          } else {
            bind(0), bind(own), all(), group();
          }
        } else if (!company && id == 0x1111) {
          vendor();
          if (!enough) {
            keysInvalid = true;
          } else {
            bind(own), all(), group();
          }
        } else if (maker) {
          // The comma runs these calls from left to right, so the bind enters the plan ahead of
          // the subscriptions. bind itself flags a missing key, which is why this branch does not
          // ask for enough.
          vendor(), bind(own), all(), group();
        }
      } else if (dizodi::device::isMeshLight(type)) {
        if (!company && id == 0x1000) {
          bind(0), bind(2), all(), group();
        } else if (!company && (id == 0x1303 || id == 0x1307)) {
          vendor(), bind(2), all(), group();
        } else if (maker || (!company && id == 0x1111)) {
          // Unlike the branch above, this one adds no subscription to GROUP_ALL.
          vendor(), bind(2), group();
        }
      } else if (type == T::BM_Motor || type == T::Motor_Curtain || type == T::Motor_Gate) {
        // The commas keep the whole row under the if; split into statements it would need braces.
        if (maker) vendor(), bind(0), all(), group();
      } else if (type == T::BM_SwitchScene || type == T::BM_DoorSensor || type == T::BM_MotionLightSensor ||
                 type == T::BM_SmokeSensor || type == T::BM_Temp_Hum_Sensor) {
        if (maker) vendor(), bind(0);
      }
      if (keysInvalid) {
        // The chain stops at its first error.
        fail("Application keys invalid");
        return;
      }
    }
  }
}

// Turns one plan item into its message. An item of neither kind, or a bind without a key, leaves
// the message empty; sendConfig refuses that, so the chain fails at once and does not wait for an
// answer.
void KVXMeshEngine::applyItem(const BaseConfig& item) {
  if (!item.element || !item.model) return;
  const codec::ModelId model{item.model->modelIdentifier, item.model->companyIdentifier};
  std::optional<codec::AccessMessage> message;
  if (const auto* bind = dynamic_cast<const ProductAppKeyToModelConfig*>(&item); bind && bind->appKey) {
    // The element's address travels inside the message, while sendConfig sends it to the node's
    // own address.
    message = codec::modelAppBind(item.element->unicastAddress, bind->appKey->index, model);
  } else if (const auto* sub = dynamic_cast<const ProductSubribeConfig*>(&item)) {
    message = codec::modelSubscriptionAdd(item.element->unicastAddress, sub->addressSubcribe, model);
  }
  if (!sendConfig(message).ok()) fail(kTryAgain);
}

// Handles one plan item per call; the node's answer to a bind or a subscription calls it again.
// After the last item, or at once when the plan is empty, it passes on to sendVendorId.
void KVXMeshEngine::runProductConfig() {
  if (finished_) return;
  ++countConfig;
  const auto count = static_cast<std::int64_t>(productConfig.size());
  // The share is a whole-number division added to the present value: with four items the second
  // call adds 1 * 36 / 4 = 9 and the third adds 18. Above 71 nothing more is added here, and the
  // test of count keeps an empty plan from dividing by zero.
  if (progressValue_ <= 71 && count > 0) setProgressValue(progressValue_ + countConfig * 36 / count);
  if (countConfig >= count) {
    sendVendorId();
    return;
  }
  currentConfig = productConfig[countConfig];
  applyItem(*currentConfig);
  // applyItem may have failed the chain, and progress must not rise after that.
  if (finished_) return;
  raiseProgress(1, 96);
}

// Chooses how the chain ends. Without a vendor model it finishes here, some setups go directly to
// the secure key, and the rest send the hub address first and the secure key after the node's
// vendor answer.
void KVXMeshEngine::sendVendorId() {
  using T = KVXProductType;
  const bool typed = target && target->productType;
  const auto is = [&](T t) { return typed && *target->productType == t; };
  if (!vendorModel) {
    // Done without vendor messages.
    finish(node, std::nullopt);
    return;
  }
  // The list must match exactly, order included: {2, 0} or {0, 2, 3} takes the hub address way
  // unless the type is BM_Switching.
  if (appKeyIndexes == std::vector<std::int64_t>{0, 2} || is(T::BM_Switching)) {
    // Runs only if the attempt count has reached 3 when the timer of this first send fires.
    // Otherwise the next attempt goes through runConfiguration, which brings a completion of its
    // own.
    sendSecureKeyMessageToVendorModel([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->status = KVAddDeviceStatus::ADD;
        self->runConfiguration();
      }
    });
    return;
  }
  if (src < 0 || src > 0xFFFF) {
    fail("An error occurred, please try again later (sendVendorId)");
    return;
  }
  // Looks at the company as the model states it. A light's model 0x1303 has none, so lowFirst is
  // false there, although the message is still built with kCompanyMaker.
  const bool lowFirst = is(T::BM_MotionLightSensor) || is(T::BM_SwitchScene) || is(T::BM_SmokeSensor) ||
                        vendorModel->companyIdentifier == codec::kCompanyMaker;
  const auto message = RuntimeVendorMessage::hubAddress(
      static_cast<std::uint16_t>(src), vendorModel->companyIdentifier.value_or(codec::kCompanyMaker), lowFirst);
  // Set directly, since runConfiguration has no step for this status, and before sending, since
  // messageReceived takes a vendor answer as the reply to the hub address only under it.
  status = KVAddDeviceStatus::SEND_HUB_ADDR;
  if (!sendVendor(message).ok()) fail("An error occurred, please try again later (sendVendorId)");
}

// Sends the key and looks again after two seconds. Starting from a count of 0 with no answer, it
// sends at 0, 2, 4 and 6 seconds and calls completion at 8. The count is shared with retryOrFail
// and onSecureKeyReply, so reconnects earlier in the chain leave fewer attempts here.
void KVXMeshEngine::sendSecureKeyMessageToVendorModel(std::function<void()> completion) {
  // Set before sendVendor, whose awaitReply then leaves the timing to the two-second step below.
  status = KVAddDeviceStatus::SEND_SECURE_KEY;
  if (!node) return;
  const auto payload = dizodi::mesh::deriveSecureKey(node->unicastAddress);
  if (!payload) {
    fail("The secure key derivation is not configured");
    return;
  }
  const auto message = RuntimeVendorMessage::secureKey(
      vendorModel ? vendorModel->companyIdentifier.value_or(codec::kCompanyMaker) : codec::kCompanyMaker, *payload);
  meshLog("****** send finish");
  if (!sendVendor(message).ok()) {
    fail("An error occurred, please try again later (sendSecureKeyMessageToVendorModel)");
    return;
  }
  later(2.0, [completion](KVXMeshEngine& self) {
    // An answer has moved the chain on, or a pause has set STOP; this timer must not send again in
    // either case.
    if (self.status != KVAddDeviceStatus::SEND_SECURE_KEY) return;
    if (self.attemptSendMessageCount < 3) {
      ++self.attemptSendMessageCount;
      self.runConfiguration();
    } else if (completion) {
      completion();
    }
  });
}

// A value of 1 confirms the key and leads to ADD; another value or empty parameters count as a
// refusal and send the key again. Other opcodes are ignored, and the timer of the last send keeps
// running.
void KVXMeshEngine::onSecureKeyReply(const codec::AccessMessage& message) {
  if (message.opcode != 0xE11102) return;
  if (!message.parameters.empty() && bytesToUInt16(message.parameters) == 1) {
    meshLog("did send secure key .....");
    raiseProgress(1, 96);
    advance(KVAddDeviceStatus::ADD);
    return;
  }
  // The same limit as in the timer. Once the count is 3 a refusal is only logged, and the timer of
  // the last send then calls the completion.
  if (attemptSendMessageCount <= 2) {
    ++attemptSendMessageCount;
    runConfiguration();
  } else {
    meshLog("Fail: Device unsupport...");
  }
}

// Moves the chain on, telling most replies apart by their type; only vendor messages are read by
// the current status. Messages from other addresses are dropped. Any message taken from the node
// raises replyWait_, so the running timer no longer counts, even if no branch below handles it.
void KVXMeshEngine::messageReceived(const pmesh::Bytes& accessPayload, pmesh::Address source, pmesh::Address) {
  auto message = codec::decodeAccessMessage(accessPayload);
  if (!message) return;
  meshLog("============== didReceiveMessage " + hex(message->opcode) + " " + hex(source));
  if (message->opcode == codec::kNodeReset || !node || source != node->unicastAddress || finished_) return;
  ++replyWait_;

  if (codec::decodeCompositionData(*message)) {
    raiseProgress(10, 23);
    advance(KVAddDeviceStatus::GETDEFAULT_TTL);
  } else if (codec::decodeDefaultTtlStatus(*message)) {
    // Set before advance, which sends the first key straight away.
    index = 0;
    setProgressValue(progressValue_ + 5);
    advance(KVAddDeviceStatus::BIND_APPKEYTONODE);
  } else if (auto app = codec::decodeAppKeyStatus(*message)) {
    if (app->status != codec::kStatusSuccess) {
      fail(kTryAgain);
      return;
    }
    // Raised only after the node has accepted the key. In a pause advance merely notes the step,
    // but index already points to the next key for the resume.
    ++index;
    advance(index >= static_cast<std::int64_t>(appKeyIndexes.size()) ? KVAddDeviceStatus::SETNETWORKTRANSMIT
                                                                     : KVAddDeviceStatus::BIND_APPKEYTONODE);
  } else if (codec::decodeNetworkTransmitStatus(*message)) {
    // A repeated answer must not ask the owner twice, since each answer from the owner rebuilds
    // the plan and starts it from the beginning.
    if (deviceInfoAsked_) return;
    deviceInfoAsked_ = true;
    auto d = delegate.lock();
    if (!d) {
      onDeviceInformation(std::nullopt);
      return;
    }
    // Shared by all copies of the callback, so only the first call counts however often the owner
    // calls it.
    auto once = std::make_shared<bool>(false);
    d->didProvisioningSuccess([weak = weak_from_this(), once](std::optional<std::int64_t> groupAddress) {
      if (std::exchange(*once, true)) return;
      if (auto self = weak.lock()) self->onDeviceInformation(groupAddress);
    });
  } else if (auto bound = codec::decodeModelAppStatus(*message)) {
    if (bound->status != codec::kStatusSuccess) {
      fail(kTryAgain);
    } else if (status != KVAddDeviceStatus::STOP) {
      runProductConfig();
    }
  } else if (auto sub = codec::decodeModelSubscriptionStatus(*message)) {
    if (sub->status != codec::kStatusSuccess) {
      fail(kTryAgain);
    } else if (status != KVAddDeviceStatus::STOP) {
      runProductConfig();
    }
  } else if (message->isVendor() &&
             (message->vendorCompany() == codec::kCompanyMaker || message->vendorCompany() == codec::kCompanyLegacy)) {
    if (status == KVAddDeviceStatus::STOP) return;
    if (status == KVAddDeviceStatus::SEND_HUB_ADDR) {
      raiseProgress(1, 96);
      advance(KVAddDeviceStatus::SEND_SECURE_KEY);
    } else if (status == KVAddDeviceStatus::SEND_SECURE_KEY) {
      onSecureKeyReply(*message);
    }
  }
}

// Acts only on a reset: once it has gone out, the node's record is removed and saved and the owner
// is told, without waiting for an answer.
void KVXMeshEngine::didSendMessage(pmesh::MessageHandle handle, const pmesh::OutgoingMessage& message) {
  auto access = codec::decodeAccessMessage(message.accessPayload);
  meshLog("------------ didSendMessage: " + (access ? hex(access->opcode) : std::string("?")) + ", handle " +
          std::to_string(handle));
  if (!access || access->opcode != codec::kNodeReset) return;
  if (node && meshNetworkManager) {
    meshNetworkManager->removeNode(node->unicastAddress);
    (void)meshNetworkManager->save();
  }
  if (didSendResetNodeMessage) didSendResetNodeMessage();
}

void KVXMeshEngine::failedToSendMessage(pmesh::MessageHandle handle, const pmesh::OutgoingMessage& message,
                                        const std::string& error) {
  auto access = codec::decodeAccessMessage(message.accessPayload);
  meshLog("failedToSendMessage: error " + error + ", handle " + std::to_string(handle));
  // A reset that could not go out still ends the cancel: the node keeps its
  // keys (and its record), the engine closes and tells its owner.
  if (access && access->opcode == codec::kNodeReset) return endReset();
  ++replyWait_;  // the failure ends the wait for an answer
  retryOrFail(error);
}

// The common way out of a failed send and a missing answer. While attempts are left and the
// network is usable, it opens the bearer again; otherwise the chain fails as disconnected.
void KVXMeshEngine::retryOrFail(const std::string& error) {
  if (attemptSendMessageCount < 3 && before(status, KVAddDeviceStatus::ADD) && provisioningManager &&
      meshNetworkManager && meshNetworkManager->hasNetwork() && networkAvailable) {
    ++attemptSendMessageCount;
    openBearer();
  } else {
    fail(error, KVXErrorCode::meshNodeDisconnected);
  }
}

// Each wait takes a new number, and a timer acts only if its number is still current. If a send
// takes 5 and the reply raises it to 6, the timer holding 5 does nothing, so old timers need no
// cancelling.
void KVXMeshEngine::awaitReply() {
  // The secure key keeps its own timer.
  if (finished_ || status == KVAddDeviceStatus::SEND_SECURE_KEY) return;
  const auto wait = ++replyWait_;
  later(kReplySeconds, [wait](KVXMeshEngine& self) {
    // A pause holds the step; the resume sends it again.
    if (self.finished_ || self.replyWait_ != wait || self.status == KVAddDeviceStatus::STOP) return;
    meshLog("no answer from the node in time");
    self.retryOrFail(kTryAgain);
  });
}

// Cancels a setup that has not reached ADD, judging a paused one by its held step. After a
// successful send the end comes from didSendMessage or failedToSendMessage; every other case ends
// in endReset.
void KVXMeshEngine::resetNode() {
  if (!before(effectiveStatus(), KVAddDeviceStatus::ADD)) return;
  meshLog("reset Node");
  ++replyWait_;  // no step waits any more
  if (node && networkAvailable && meshNetworkManager && meshNetworkManager->hasNetwork()) {
    auto sent = sendConfig(codec::nodeReset());
    if (sent.ok()) return;
    meshLog("reset Node failed: " + sent.error().description());
  }
  // Nothing to reset, or the reset could not be sent.
  endReset();
}

// Closes first and tells the owner from a posted task, so the callback does not run inside the
// caller. The engine may be gone by then, hence the weak pointer.
void KVXMeshEngine::endReset() {
  closeAll();
  dizodi::platform::libraryQueue()->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->didSendResetNodeMessage) self->didSendResetNodeMessage();
  });
}
