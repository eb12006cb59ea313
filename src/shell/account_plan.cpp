/*
 * Fetches the service's account answer and reduces it to the plan that the account status shows.
 * The fetcher makes a client for each call, and a missing credential or a failed request gives no
 * plan.
 */
#include "shell/account_plan.h"

#include "dubbing/dub_minutes.h"
#include "net/http_client.h"
#include "translation/base_url.h"
#include "translation/service_http.h"

namespace omvi::shell {

account::AccountPlan account_plan_from_me(const translation::Me& me) {
  account::AccountPlan plan;
  plan.plan = me.plan;
  plan.period_end = me.period.end;
  plan.minutes_included = me.minutes.included;
  plan.minutes_left = me.minutes.left;
  // Unreadable dubbing minutes leave plan.dubbing empty; the rest of the plan is still returned.
  if (const auto dub = dubbing::deserialize_dub_minutes(me)) {
    plan.dubbing = account::AccountPlan::Dubbing{dub->included, dub->left};
  }
  return plan;
}

account::PlanFetcher make_plan_fetcher(core::Runtime& runtime, core::Clock& clock) {
  // The references are read through this closure while the coroutine runs, so the fetcher itself
  // must also stay alive until the call has finished.
  return [&runtime, &clock](std::optional<std::string> url, std::shared_ptr<account::Credential> credential)
             -> boost::asio::awaitable<std::optional<account::AccountPlan>> {
    if (!credential) co_return std::nullopt;
    const net::HttpClient client;
    const translation::ServiceHttp http{client, runtime.blocking_executor(), clock};
    auto me = co_await translation::fetch_me(http, translation::translation_base_url(url), *credential);
    if (!me) co_return std::nullopt;
    co_return account_plan_from_me(*me);
  };
}

}  // namespace omvi::shell
