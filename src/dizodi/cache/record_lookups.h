#pragma once
// The data cache that the records' own look-ups read.
//
// A few record operations are specified to read the data cache without taking
// it as an argument: KVXDevice::linkInfo, getProductInfosOf,
// KVXDeviceElementState::deviceUUID, the camera records' product(), the smart
// command and smart trigger initialisers and the schedule's initialiser. They
// are defined together in cache/record_lookups.cpp over the cache installed
// here (the facade installs the process's cache when it makes it); with none
// installed they find nothing. Everything else receives its cache explicitly.
#include <memory>

class KVXDataManager;

namespace dizodi::detail {

// Also the record look-up the reply parsers consult when given none.
// Thread-safe; null uninstalls.
void setLookupCache(std::shared_ptr<KVXDataManager> cache);
std::shared_ptr<KVXDataManager> lookupCache();

}  // namespace dizodi::detail
