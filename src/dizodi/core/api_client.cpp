#include "dizodi/core/api_client.h"

KVXApiClient& KVXApiClient::shared() {
  static auto* client = new KVXApiClient();  // lives as long as the process
  return *client;
}
