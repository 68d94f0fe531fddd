#pragma once
// Reading BlueZ's messages into the plain records (on the D-Bus thread).
// Internal: includes sdbus-c++.
#include <map>
#include <sdbus-c++/sdbus-c++.h>
#include <string>

#include "dizodi/platform/ble/bluez/bluez_records.h"

namespace dizodi::platform::ble::bluez {

// The properties of one interface; a property of an unexpected type is left out.
Properties propertiesFrom(const std::map<std::string, sdbus::Variant>& values);
// The body of GetManagedObjects (a{oa{sa{sv}}}).
ManagedObjects managedObjectsFrom(sdbus::Message& reply);
// A signal read by the reader of its interface, each given the messages of
// its own match rule; false for another member or a body that does not read.
// InterfacesAdded or InterfacesRemoved of org.freedesktop.DBus.ObjectManager.
bool objectsChangedFrom(sdbus::Message& message, Signal& out);
// PropertiesChanged of org.freedesktop.DBus.Properties.
bool propertiesChangedFrom(sdbus::Message& message, Signal& out);
// NameOwnerChanged of org.freedesktop.DBus, for org.bluez only.
bool ownerChangedFrom(sdbus::Message& message, Signal& out);

}  // namespace dizodi::platform::ble::bluez
