/*
 * Shares the account settings as const objects: setting installs a new one, so callers holding the
 * earlier pointer still read unchanged values.
 */
#include "dizodi/records/account/account_settings.h"

#include "dizodi/platform/internal/process_slot.h"

namespace dizodi {

std::shared_ptr<const AccountSettings> accountSettings() {
  return detail::processSlot<const AccountSettings>().get([] { return std::make_shared<const AccountSettings>(); });
}

void setAccountSettings(AccountSettings settings) {
  detail::processSlot<const AccountSettings>().set(std::make_shared<const AccountSettings>(std::move(settings)));
}

}  // namespace dizodi
