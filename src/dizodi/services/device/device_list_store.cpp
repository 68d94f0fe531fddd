#include "dizodi/services/device/device_list_store.h"

#include <string_view>

#include "dizodi/records/device/internal/device_identity.h"
#include "dizodi/records/device/internal/product_ids_version.h"
#include "dizodi/services/device/device_services.h"

namespace dizodi::device {

namespace {

// Whether two snapshots hold the same records (not merely equal ones).
template <class T>
bool sameRecords(const Snapshot<T>& a, const Snapshot<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.element(i) != b.element(i)) return false;
  }
  return true;
}

// A motor whose productInfos do not say curtain (30) or gate (31) gets the
// motor controller's default [100, 19, 30].
void applyMotorRule(KVXDevice& d) {
  const auto& infos = d.productInfos;
  if (infos && infos->size() >= 3 && ((*infos)[2] == 30 || (*infos)[2] == 31)) return;
  d.productInfos = std::vector<std::int64_t>{100, 19, 30};
}

// Whether `held` is what `d` is stored as with `model` (a record the motor
// rule leaves alone): the same fields, the same shared model, and nothing
// the library added since.
bool storedAs(const KVXDevice& held, const KVXDevice& d, const HeapOptional<KVXProductModel>& model) {
  return identicalRecords(held, d, model, ModelsMatch::sharedCopy);
}

}  // namespace

const std::unordered_set<std::string>& MotorIds::ids() {
  // The version first: a load after it makes the next call read them again.
  const auto version = productIdsVersion();
  if (version_ != version) {
    const auto ids = motorProductIds();
    ids_ = std::unordered_set<std::string>(ids.begin(), ids.end());
    version_ = version;
  }
  return ids_;
}

ProductIndex::ProductIndex(const Snapshot<KVXProductModel>& catalogue) {
  models_.reserve(catalogue.size());
  byId_.reserve(catalogue.size());
  for (const auto& model : catalogue) {
    const auto& id = model.productID;
    if (id) {
      if (byId_.try_emplace(*id, models_.size()).second) models_.emplace_back(model);
    } else if (!withoutId_) {
      withoutId_ = models_.size();
      models_.emplace_back(model);
    }
  }
}

const ProductIndex::Model& ProductIndex::modelOf(const KVXDevice& d) const {
  static const auto& none = *new Model();  // never destroyed
  std::optional<std::size_t> at = withoutId_;
  if (d.productID) {
    auto it = byId_.find(*d.productID);
    at = it == byId_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
  }
  return at ? models_[*at] : none;
}

std::vector<DeviceListStore::Record> DeviceListStore::records(const std::vector<KVXDevice>& answer,
                                                              const Snapshot<KVXProductModel>& catalogue,
                                                              const Snapshot<KVXDevice>& cached) {
  if (!sameRecords(catalogue, catalogue_)) {
    catalogue_ = catalogue;
    products_ = ProductIndex(catalogue);
  }
  // The cached record of the same uuid: the one in the same place while the
  // records before it were all in theirs; else found by uuid among those
  // after the last one in place, each kept once at most.
  std::unordered_map<std::string_view, std::size_t> byUuid;
  bool indexed = false;
  auto heldFor = [&](std::size_t i, const KVXDevice& d) -> const Record* {
    if (!d.uuid) return nullptr;
    if (!indexed && i < cached.size() && cached[i].uuid == d.uuid) return &cached.element(i);
    if (!indexed) {
      indexed = true;
      byUuid.reserve(cached.size());
      for (std::size_t j = i; j < cached.size(); ++j) {
        if (cached[j].uuid) byUuid.try_emplace(*cached[j].uuid, j);
      }
    }
    auto it = byUuid.find(*d.uuid);
    if (it == byUuid.end()) return nullptr;
    const Record* held = &cached.element(it->second);
    byUuid.erase(it);
    return held;
  };

  const auto& motorIds = motorIds_.ids();
  std::vector<Record> out;
  out.reserve(answer.size());
  for (std::size_t i = 0; i < answer.size(); ++i) {
    const auto& d = answer[i];
    const auto& model = products_.modelOf(d);
    const bool motor = d.productID && motorIds.contains(*d.productID);
    const Record* held = motor ? nullptr : heldFor(i, d);
    if (held && storedAs(**held, d, model)) {
      out.push_back(*held);
      continue;
    }
    auto record = std::make_shared<KVXDevice>(d);
    record->productInfo = ProductIndex::Model::sharedWith(model);
    if (motor) applyMotorRule(*record);
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace dizodi::device
