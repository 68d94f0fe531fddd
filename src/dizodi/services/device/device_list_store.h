#pragma once
// The device list answer as the cache stores it: each record with the model
// of its product from the cache's catalogue and the motor rule applied, one
// shared record each. The models are kept from one answer to the next while
// the catalogue holds the same records, so that every record of a product
// shares one copy of its model; a record an answer brings back as the cache
// holds it stays the cache's record, and nothing is copied or freed for it.
// Library queue only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dizodi/core/heap_optional.h"
#include "dizodi/core/snapshot.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/device/product_model.h"

namespace dizodi::device {

// A catalogue's product models by product id: the first model of each id
// (and the first without an id) in list order. The records it gives a model
// to may share that model's one copy (HeapOptional::sharedWith).
class ProductIndex {
 public:
  using Model = HeapOptional<KVXProductModel>;

  explicit ProductIndex(const Snapshot<KVXProductModel>& catalogue);
  // The model of the record's product id (two absent ids are equal), or none.
  const Model& modelOf(const KVXDevice& d) const;

 private:
  std::vector<Model> models_;
  std::unordered_map<std::string, std::size_t> byId_;
  std::optional<std::size_t> withoutId_;
};

// The product ids whose devices get the motor rule (motorProductIds()), read
// again only once the catalogue's id lists have changed.
class MotorIds {
 public:
  const std::unordered_set<std::string>& ids();

 private:
  std::unordered_set<std::string> ids_;
  std::optional<std::uint64_t> version_;  // of the lists they were read from
};

class DeviceListStore {
 public:
  using Record = std::shared_ptr<const KVXDevice>;

  // The records to store for `answer`, given the cache's catalogue and the
  // records it holds now.
  std::vector<Record> records(const std::vector<KVXDevice>& answer, const Snapshot<KVXProductModel>& catalogue,
                              const Snapshot<KVXDevice>& cached);

 private:
  Snapshot<KVXProductModel> catalogue_;  // the one products_ comes from
  ProductIndex products_{catalogue_};
  MotorIds motorIds_;
};

}  // namespace dizodi::device
