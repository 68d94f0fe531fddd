/*
 * Makes the one central from the adapter at construction.
 */
#include "dizodi/records/ble/ble_instance.h"

#include <utility>

// Tests adapter_, which is declared first, because the parameter is already moved from.
KVXBleInstance::KVXBleInstance(std::shared_ptr<dizodi::platform::BluetoothAdapter> adapter)
    : adapter_(std::move(adapter)), central_(adapter_ ? adapter_->makeCentral() : nullptr) {}
