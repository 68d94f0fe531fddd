#pragma once
// Whether two device records hold the same values: the one list of what a
// record holds beyond its coded fields (its build number, status, product
// model and learned commands) and how each compares.
#include "dizodi/core/heap_optional.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/device/product_model.h"

namespace dizodi::device {

// How two product models compare: as the one copy two records share (as one
// catalogue gives it to its records), or also as equal values.
enum class ModelsMatch { sharedCopy, sharedCopyOrEqual };

// Whether `a` holds what `b` holds with `bModel` as its product model (the
// shared status message compares by identity).
bool identicalRecords(const KVXDevice& a, const KVXDevice& b, const HeapOptional<KVXProductModel>& bModel,
                      ModelsMatch models);

}  // namespace dizodi::device
