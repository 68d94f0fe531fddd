// Fuzz target for the mesh stores' readers: the first byte picks the network
// file or the sequence-number file, the rest is the file's text. Whatever a
// reader accepts must write back to text it reads as the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dizodi/mesh/internal/store/network_store.h"
#include "dizodi/mesh/internal/store/sequence_store.h"

namespace {

namespace store = dizodi::mesh::store;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    auto network = store::decodeNetwork(text);
    if (!network.ok()) return 0;
    auto again = store::decodeNetwork(store::encodeNetwork(network.value()));
    check(again.ok() && again.value() == network.value());
  } else {
    auto records = store::decodeSequenceFile(text);
    if (!records.ok()) return 0;
    auto again = store::decodeSequenceFile(store::encodeSequenceFile(records.value()));
    check(again.ok() && again.value() == records.value());
  }
  return 0;
}
