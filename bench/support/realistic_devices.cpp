/*
 * Builds device records as JSON text, mixing fixed values with ones computed from the index alone,
 * so an index gives the same record in every run. The list joins these texts, and the decoded
 * device is parsed from the same text, so both describe the same data.
 */
#include "support/realistic_devices.h"

#include <cstdio>

#include "dizodi/core/json.h"

namespace dizodi::bench {

std::string deviceJson(int i) {
  char uuid[40];
  // Zero padding keeps the text at 36 characters, within the buffer; i = 1 ends in 000000001eef.
  std::snprintf(uuid, sizeof uuid, "6f1c%04x-2b7d-4c9a-9e51-%012x", i & 0xFFFF, i * 7919);
  std::string d = "{";
  d += R"("uuid":")" + std::string(uuid) + R"(",)";
  d += R"("label":"Living room light )" + std::to_string(i) + R"(","desc":"Ceiling, left side",)";
  d += R"("features":[1,2,30,31,9],"firmCode":)" + std::to_string(100 + i % 7) + R"(,"firmVer":"2.4.)" +
       std::to_string(i % 10) + R"(",)";
  // Two consecutive ids per device, so neighbours share none: device 0 gets 2 and 3, device 1 gets
  // 4 and 5. The elementInfos keys and eid below repeat this formula and have to change with it.
  d += R"("elementIds":[)" + std::to_string(2 * i + 2) + "," + std::to_string(2 * i + 3) + "],";
  d += R"("productInfos":[30,2,0],)";
  d += R"("elementInfos":{")" + std::to_string(2 * i + 2) +
       R"(":{"feature":1,"label":"Left","attrs":[1,30],)"
       R"("deviceType":2,"devType":1,"attrInfos":[[1,0],[30,1]]},")" +
       std::to_string(2 * i + 3) + R"(":{"feature":1,"label":"Right","attrs":[1],"deviceType":2}},)";
  d += R"("locationId":"b7e0c1d2-4f3a-4e5b-8c6d-7e8f9a0b1c2d","mac":"A4C138)" + std::to_string(100000 + i) + R"(",)";
  d += R"("productId":"FXBMLIGH53588768","userId":"u-5f0e6a1b","createdAt":"2024-03-18T09:21:44.512Z",)";
  d += R"("updatedAt":"2024-06-02T17:05:10.004Z","groupId":"4d2c1b0a-9f8e-4d7c-b6a5-0f1e2d3c4b5a",)";
  d += R"("rootUuid":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","cdev":0,"nwkAddr":"0x)" + std::to_string(1000 + i % 9000) +
       R"(","endpoint":"1",)";
  d += R"("srcAddr":)" + std::to_string(2 + i % 30000) + R"(,"protocolCtl":20,"partnerId":"kivo","eid":)" +
       std::to_string(2 * i + 2) + ",";
  // Devices spread over 40 hub ids: device 41 shares hub-1 with device 1.
  d += R"("extraInfo":{"hostId":"hub-)" + std::to_string(i % 40) + R"(","seriesNo":"SN2024031800)" +
       std::to_string(i % 10) +
       R"(","bleMesh":{"appKeys":["5FBD2F22ADF756E9E6DAE38BB9ABE3B0"],)"
       R"("networkKeys":["0F1E2D3C4B5A69788796A5B4C3D2E1FF"],"uuid":"9A8B7C6D5E4F30211203F4E5D6C7B8A9"},)"
       R"("eventSupport":[50,53],"meshDkey":[12,-45,101,-7,88,3,-128,127,64,-1,0,55,-90,21,33,-12],)"
       R"("mdkey":"0CD36507580380FF7F40FF0037A61521","linkedDeviceIds":[]}})";
  return d;
}

std::string deviceListJson(int count) {
  std::string t = "[";
  for (int i = 0; i < count; ++i) {
    // No comma before the first record; a count of 0 gives "[]".
    if (i) t += ',';
    t += deviceJson(i);
  }
  t += ']';
  t.shrink_to_fit();  // as a body is handed over: the text takes its own size
  return t;
}

KVXDevice realisticDevice(int i) { return KVXDevice::fromJson(json::Json::parse(deviceJson(i))); }

}  // namespace dizodi::bench
