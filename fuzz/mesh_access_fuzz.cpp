// Fuzz target for the mesh access messages a node sends back: the access
// layer, every status decoder, Composition Data page 0 and the proxy filter
// status. None may read outside its input; what decodes encodes back to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dizodi/mesh/access_messages.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dizodi::mesh;
  const std::vector<std::uint8_t> bytes(data, data + size);

  const auto message = decodeAccessMessage(bytes);
  if (!message) return 0;
  const auto again = encodeAccessMessage(*message);
  check(again.has_value() && *again == bytes);

  if (auto s = decodeAppKeyStatus(*message)) check(appKeyStatus(s->status, s->netKeyIndex, s->appKeyIndex) == *message);
  if (auto s = decodeModelAppStatus(*message)) {
    check(modelAppStatus(s->status, s->elementAddress, s->value, s->model) == *message);
  }
  if (auto s = decodeModelSubscriptionStatus(*message)) {
    check(modelSubscriptionStatus(s->status, s->elementAddress, s->value, s->model) == *message);
  }
  if (auto t = decodeNetworkTransmitStatus(*message)) check(networkTransmitStatus(*t) == *message);
  if (auto t = decodeDefaultTtlStatus(*message)) check(defaultTtlStatus(*t) == *message);
  if (auto a = decodeAppKeyAdd(*message)) check(appKeyAdd(a->netKeyIndex, a->appKeyIndex, a->key) == *message);
  if (auto b = decodeModelAppBind(*message))
    check(modelAppBind(b->elementAddress, b->appKeyIndex, b->model) == *message);
  if (auto s = decodeModelSubscriptionAdd(*message)) {
    check(modelSubscriptionAdd(s->elementAddress, s->address, s->model) == *message);
  }
  if (auto c = decodeCompositionData(*message)) {
    check(!c->elements.empty());
    check(compositionDataStatus(*c) == *message);
  }
  if (auto f = decodeProxyFilterStatus(bytes)) check(proxyFilterStatus(*f) == bytes);
  return 0;
}
