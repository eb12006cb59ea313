// The credential store as one Secret Service item with the attributes
// service = the application identifier and user = "omvi-session". Each call
// runs its own GLib context on the calling thread, bounded by its time-out.
#pragma once

#include <memory>
#include <string>

#include "account/credential_store.h"

namespace omvi::platform::secret {

std::shared_ptr<account::CredentialStore> make_secret_credential_store(std::string service);

}  // namespace omvi::platform::secret
