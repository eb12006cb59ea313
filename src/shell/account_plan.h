// The plan the account status shows: the translation service's account answer
// (GET "/v1/me"), with the dubbing minutes read from it. It joins the account
// work (src/account) to the translation service client, which itself uses the
// account's credentials, so neither of the two may know the other's side.
#pragma once

#include "account/account_state.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "translation/account_usage.h"

namespace omvi::shell {

// What of the answer the status shows. Any thread.
account::AccountPlan account_plan_from_me(const translation::Me& me);

// Asks the service at translation_base_url(url) with the given credential,
// each call with a client of its own; any error gives no plan (and is not
// logged: the status simply shows none). The runtime and the clock must
// outlive the fetcher.
account::PlanFetcher make_plan_fetcher(core::Runtime& runtime, core::Clock& clock);

}  // namespace omvi::shell
