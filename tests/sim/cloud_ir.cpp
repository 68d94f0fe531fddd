// The cloud model's IR remote catalogue: three remotes for each brand and
// category, each with a shared header code (key 65534), the ten number keys
// and the two power states of an air conditioner (0 and 65535); and the codes
// the users' hubs learned for their own devices. Every code is distinct, so a
// code tells which remote, or which device, it belongs to.
#include <cstdio>

#include "sim/cloud_model.h"

namespace dizodi::sim {
namespace {

using Json = nlohmann::json;

// Hex text of `n` over `width` digits.
std::string hexOf(std::uint64_t n, int width) {
  char out[24];
  std::snprintf(out, sizeof out, "%0*llx", width, static_cast<unsigned long long>(n));
  return out;
}

// A small number that differs for each text (FNV-1a).
std::uint32_t numberOf(const std::string& text) {
  std::uint32_t h = 2166136261u;
  for (const unsigned char c : text) h = (h ^ c) * 16777619u;
  return h;
}

// The remote ids of a brand and category, in the cloud's order.
std::vector<std::int64_t> remoteIds(std::int64_t brand, std::int64_t category) {
  const std::int64_t base = (brand * 7 + category) % 50;
  return {base + 40, base + 3, base + 11};
}

}  // namespace

Json CloudModel::irRemotes(std::int64_t brand, std::int64_t category) {
  Json out = Json::object();
  for (const auto rid : remoteIds(brand, category)) {
    const std::string uuid = "ir-" + std::to_string(brand) + "-" + std::to_string(category) + "-" + std::to_string(rid);
    Json remote{{"uuid", uuid}, {"rid", rid}, {"mrf", brand}, {"type", category}};
    if (category == 16) {
      remote["tempRange"] = Json::array({16, 30});
      remote["modes"] = Json::array({0, 1, 2});
    }
    out[uuid] = remote;
  }
  return out;
}

Json CloudModel::irCodes(std::int64_t brand, std::int64_t category, std::int64_t rid) {
  Json out = Json::object();
  const auto ids = remoteIds(brand, category);
  if (std::find(ids.begin(), ids.end(), rid) == ids.end()) return out;
  std::vector<std::int64_t> keys = {65534, 0, 65535};
  for (std::int64_t k = 1; k <= 9; ++k) keys.push_back(k);
  for (const auto key : keys) {
    const std::string uuid = "code-" + std::to_string(brand) + "-" + std::to_string(category) + "-" +
                             std::to_string(rid) + "-" + std::to_string(key);
    out[uuid] = Json{{"uuid", uuid}, {"key", key}, {"ird", "c0de" + hexOf(numberOf(uuid), 8)}};
  }
  return out;
}

Json CloudModel::learnedIrCodes(const std::string& device) {
  Json out = Json::object();
  for (const std::int64_t key : {1, 2, 3}) {
    const std::string uuid = "learned-" + device + "-" + std::to_string(key);
    out[uuid] = Json{{"uuid", uuid}, {"key", key}, {"ird", "1ea4" + hexOf(numberOf(uuid), 8)}};
  }
  return out;
}

std::optional<platform::HttpResponse> CloudModel::irRoute(const SimUser& u, const std::string& method,
                                                          const std::string& route) {
  if (method != "GET" || route.rfind("irremote/", 0) != 0) return std::nullopt;
  // The numbers of the path after `prefix`, '/' between them.
  const auto numbers = [&](const std::string& prefix) {
    std::vector<std::int64_t> out;
    if (route.rfind(prefix, 0) != 0) return out;
    std::size_t at = prefix.size();
    while (at <= route.size()) {
      const auto end = std::min(route.find('/', at), route.size());
      try {
        std::size_t used = 0;
        const std::string part = route.substr(at, end - at);
        out.push_back(std::stoll(part, &used));
        if (used != part.size()) return std::vector<std::int64_t>{};
      } catch (const std::exception&) {
        return std::vector<std::int64_t>{};
      }
      at = end + 1;
    }
    return out;
  };
  const platform::HttpResponse bad{400, Json{{"message", "bad request"}}.dump()};
  if (const auto n = numbers("irremote/getinfo/"); !n.empty()) {
    if (n.size() == 2) return platform::HttpResponse{200, irRemotes(n[0], n[1]).dump()};
    if (n.size() != 3) return bad;
    Json one = Json::object();
    const auto remotes = irRemotes(n[0], n[1]);
    for (const auto& [uuid, remote] : remotes.items()) {
      if (remote["rid"] == n[2]) one[uuid] = remote;
    }
    return platform::HttpResponse{200, one.dump()};
  }
  if (const auto n = numbers("irremote/getdefault/"); !n.empty()) {
    if (n.size() != 3) return bad;
    return platform::HttpResponse{200, irCodes(n[0], n[1], n[2]).dump()};
  }
  if (route.rfind("irremote/get/", 0) == 0) {
    const std::string device = route.substr(13);
    if (!holdsDevice(u, device)) return platform::HttpResponse{404, "{}"};
    return platform::HttpResponse{200, learnedIrCodes(device).dump()};
  }
  return bad;
}

}  // namespace dizodi::sim
