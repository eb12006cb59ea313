import { describe, expect, it, vi } from "vitest";
import {
  balanceNotice, formatDuration, formatHours, formatPeriodDate, formatUserCode, minutesSummary, planSummary,
  startDeviceSignIn, upgradeUrl, type AccountStatus, type BillingRecord,
} from "./account";
import { MockBridge, flush } from "../test/mockBridge";

const billing = (b: Partial<BillingRecord>): BillingRecord => ({
  plan: "free", status: "none", trialEndsAt: null, periodEndsAt: null, cancelAtPeriodEnd: false, canTrial: false,
  trialMinutes: null, periodMinutes: null, available: true, ...b,
});
const status = (s: Partial<AccountStatus>): AccountStatus => ({
  signedIn: true, email: "a@b.c", plan: "free", minutesLeft: null, minutesIncluded: null, dubMinutesLeft: null,
  dubMinutesIncluded: null, periodEnd: null, billingUrl: "https://billing.test/", billing: null, ...s,
});

describe("durations and codes", () => {
  it.each([[0, "0 minutes"], [1, "1 minute"], [61, "1 hour 1 minute"], [120, "2 hours"], [125, "2 hours 5 minutes"], [-5, "0 minutes"], [59.9, "59 minutes"]])(
    "formatDuration(%d)", (m, t) => expect(formatDuration(m)).toBe(t));
  it.each([[null, "2 hours"], [60, "1 hour"], [300, "5 hours"], [90, "90 minutes"]])("formatHours(%j)", (m, t) =>
    expect(formatHours(m)).toBe(t));
  it("formatUserCode", () => {
    expect(formatUserCode("ABCDEFGH")).toBe("ABCD-EFGH");
    expect(formatUserCode("ABCDEFG")).toBe("ABCDEFG");
  });
  it("formatPeriodDate without a date", () => expect(formatPeriodDate(null)).toBe("the end of the period"));
});

describe("minutesSummary", () => {
  it("free account", () =>
    expect(minutesSummary(status({ plan: "free", minutesLeft: 52, minutesIncluded: 60 }))).toEqual({
      title: "Translation time left today",
      desc: "52 minutes of 1 hour, more comes back within 24 hours",
    }));
  it("trial account", () =>
    expect(minutesSummary(status({ plan: "trial", minutesLeft: 125, minutesIncluded: 300 }))?.desc).toBe(
      "2 hours 5 minutes of the 5 hours in your free trial"));
  it("renewal date comes from periodEnd first", () => {
    const periodEnd = Date.UTC(2026, 2, 14, 12) / 1000;
    const s = minutesSummary(status({ plan: "pro", minutesLeft: 30, periodEnd, billing: billing({ periodEndsAt: "2026-07-01T00:00:00Z" }) }));
    expect(s?.desc).toBe(`30 minutes, renews on ${formatPeriodDate(new Date(periodEnd * 1000))}`);
  });
  it.each(["internal", "none"])("plan %s has none", (plan) =>
    expect(minutesSummary(status({ plan, minutesLeft: 5 }))).toBeNull());
  it("signed out has none", () => expect(minutesSummary(status({ signedIn: false, minutesLeft: 5 }))).toBeNull());
});

describe("planSummary", () => {
  const end = "2026-03-14T12:00:00Z";
  it.each([
    [billing({ status: "trialing", trialEndsAt: end, cancelAtPeriodEnd: true }), "Free trial", `Ends on ${formatPeriodDate(end)}, with no charge`, "Manage"],
    [billing({ status: "trialing", trialEndsAt: end }), "Free trial", `Ends on ${formatPeriodDate(end)}, then $20 a month for 5 hours of translation`, "Manage"],
    [billing({ plan: "pro", status: "past_due" }), "Omvi subscription", "Your last payment didn’t go through", "Update card"],
    [billing({ plan: "pro", status: "active", periodEndsAt: end, periodMinutes: 600 }), "Omvi Pro", `$20 a month for 10 hours of translation, renews on ${formatPeriodDate(end)}`, "Manage"],
    [billing({ canTrial: true }), "Omvi Pro", "5 hours of translation for $20 a month, with the first 7 days free", "Upgrade"],
    [billing({}), "Omvi Pro", "5 hours of translation for $20 a month, cancel anytime", "Upgrade"],
  ])("%#", (b, title, desc, action) => expect(planSummary(b)).toEqual({ title, desc, action }));
  it("internal or unavailable has none", () => {
    expect(planSummary(billing({ plan: "internal" }))).toBeNull();
    expect(planSummary(billing({ available: false }))).toBeNull();
  });
});

describe("upgradeUrl and balanceNotice", () => {
  it("offers the billing page to a free account not subscribed", () => {
    expect(upgradeUrl(status({ billing: billing({ status: "canceled" }) }))).toBe("https://billing.test/");
    expect(upgradeUrl(status({ billing: billing({ status: "active" }) }))).toBeNull();
  });
  it.each([
    [billing({ plan: "trial", trialMinutes: 90 }), "You’ve used the 90 minutes in your free trial, subscribe now to keep translating"],
    [billing({ plan: "trial", trialMinutes: 120 }), "You’ve used the 2 hours in your free trial, subscribe now to keep translating"],
    [billing({ plan: "trial", trialMinutes: 60 }), "You’ve used the 1 hour in your free trial, subscribe now to keep translating"],
    [billing({ plan: "none", canTrial: true }), "Start your free trial to translate"],
    [billing({ plan: "free" }), "You’ve used today’s free translation time, upgrade for 5 hours a month"],
  ])("%#", (b, text) => expect(balanceNotice(b)?.text).toBe(text));
  it("pro has no action, unknown plans nothing", () => {
    expect(balanceNotice(billing({ plan: "pro" }))?.action).toBeNull();
    expect(balanceNotice(billing({ plan: "enterprise" }))).toBeNull();
  });
});

describe("startDeviceSignIn", () => {
  it("delivers one status and leaves no listener", async () => {
    const host = new MockBridge().answer("auth_start", { userCode: "ABCDEFGH", verificationUri: "https://x/device", expiresIn: 900 });
    const onStatus = vi.fn();
    const { start } = await startDeviceSignIn(onStatus, host);
    expect(start.userCode).toBe("ABCDEFGH");
    host.fire("auth://status", { state: "approved", email: "a@b.c" });
    host.fire("auth://status", { state: "error" });
    expect(onStatus).toHaveBeenCalledTimes(1);
    expect(host.listening("auth://status")).toBe(0);
  });
  it("cancel before the status: nothing arrives and the core is told", async () => {
    const host = new MockBridge().answer("auth_start", { userCode: "A", verificationUri: "", expiresIn: 1 });
    const onStatus = vi.fn();
    const { cancel } = await startDeviceSignIn(onStatus, host);
    cancel();
    host.fire("auth://status", { state: "approved" });
    await flush();
    expect(onStatus).not.toHaveBeenCalled();
    expect(host.commands("auth_cancel")).toHaveLength(1);
  });
  it("a failed start fails with its text and removes the listener", async () => {
    const host = new MockBridge().fail("auth_start", "Error: offline");
    await expect(startDeviceSignIn(() => {}, host)).rejects.toThrow("offline");
    expect(host.listening("auth://status")).toBe(0);
  });
});
