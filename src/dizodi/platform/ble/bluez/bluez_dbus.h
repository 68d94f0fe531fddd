#pragma once
// Reading BlueZ's messages into the plain records (on the D-Bus thread).
// Internal: includes sdbus-c++.
#include <map>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "dizodi/platform/ble/bluez/bluez_records.h"

namespace dizodi::platform::ble::bluez {

// The properties of one interface; a property of an unexpected type is left out.
Properties propertiesFrom(const std::map<std::string, sdbus::Variant>& values);
// The body of GetManagedObjects (a{oa{sa{sv}}}).
ManagedObjects managedObjectsFrom(sdbus::Message& reply);
// InterfacesAdded, InterfacesRemoved, PropertiesChanged or NameOwnerChanged;
// false for any other message or a body that does not read.
bool signalFrom(sdbus::Message& message, Signal& out);

}  // namespace dizodi::platform::ble::bluez
