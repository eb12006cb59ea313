// The user's web account as the pages show it: status from the core, device
// sign-in, sign-out, outside links, and the texts built from the account data.
import { bridge, errorText, type OmviBridge } from "./bridge";

export interface BillingRecord {
  plan: string;
  status: string;
  trialEndsAt: string | null;
  periodEndsAt: string | null;
  cancelAtPeriodEnd: boolean;
  canTrial: boolean;
  trialMinutes: number | null;
  periodMinutes: number | null;
  available: boolean;
}

export interface AccountStatus {
  signedIn: boolean;
  email: string | null;
  plan: string | null;
  minutesLeft: number | null;
  minutesIncluded: number | null;
  dubMinutesLeft: number | null;
  dubMinutesIncluded: number | null;
  periodEnd: number | null;
  billingUrl: string | null;
  billing: BillingRecord | null;
}

export interface SignInCode {
  userCode: string;
  verificationUri: string;
  expiresIn: number;
}

export interface SignInStatus {
  state: "approved" | "denied" | "expired" | "error";
  message?: string;
  email?: string;
  minutesLeft?: number;
}

export const PRICE_TEXT = "$20 a month";
export const DEMO_SIGNED_IN_KEY = "ulmar.demo.signedIn";
const SAMPLE_EMAIL = "you@example.com";
const SAMPLE_CODE = "WDJBMJHT";
const SAMPLE_VERIFY = "https://account.example.invalid/device";
export const SAMPLE_SIGN_IN_MS = 3500;

function previewSignedIn(): boolean {
  try {
    return localStorage.getItem(DEMO_SIGNED_IN_KEY) === "1";
  } catch {
    return false;
  }
}

export async function getAccountStatus(translationUrl: string, host: OmviBridge | undefined = bridge()): Promise<AccountStatus> {
  if (host) return (await host.invoke("auth_status", { translationUrl: translationUrl || null })) as AccountStatus;
  const signedIn = previewSignedIn();
  return {
    signedIn,
    email: SAMPLE_EMAIL,
    plan: "free",
    minutesLeft: signedIn ? 52 : null,
    minutesIncluded: 60,
    dubMinutesLeft: signedIn ? 58 : null,
    dubMinutesIncluded: 60,
    periodEnd: null,
    billingUrl: null,
    billing: null,
  };
}

export async function startDeviceSignIn(
  onStatus: (s: SignInStatus) => void,
  host: OmviBridge | undefined = bridge(),
): Promise<{ start: SignInCode; cancel: () => void }> {
  if (!host) {
    let cancelled = false;
    const timer = setTimeout(() => {
      if (cancelled) return;
      try {
        localStorage.setItem(DEMO_SIGNED_IN_KEY, "1");
      } catch {
        // preview only
      }
      onStatus({ state: "approved", email: SAMPLE_EMAIL, minutesLeft: 60 });
    }, SAMPLE_SIGN_IN_MS);
    return {
      start: { userCode: SAMPLE_CODE, verificationUri: SAMPLE_VERIFY, expiresIn: 900 },
      cancel: () => {
        cancelled = true;
        clearTimeout(timer);
      },
    };
  }
  let unlisten: (() => void) | null = host.listen("auth://status", (e) => {
    unlisten?.();
    unlisten = null;
    onStatus(e.payload as SignInStatus);
  });
  let start: SignInCode;
  try {
    start = (await host.invoke("auth_start", {})) as SignInCode;
  } catch (err) {
    unlisten?.();
    unlisten = null;
    throw new Error(errorText(err));
  }
  return {
    start,
    cancel: () => {
      unlisten?.();
      unlisten = null;
      host.invoke("auth_cancel", {}).catch(() => {});
    },
  };
}

export async function signOut(host: OmviBridge | undefined = bridge()): Promise<void> {
  if (host) {
    await host.invoke("auth_sign_out", {});
    return;
  }
  try {
    localStorage.removeItem(DEMO_SIGNED_IN_KEY);
  } catch {
    // preview only
  }
}

export async function openExternal(url: string, host: OmviBridge | undefined = bridge()): Promise<void> {
  if (host) await host.invoke("open_external", { url });
  else window.open(url, "_blank", "noopener");
}

export async function openPrivacySettings(pane: string, host: OmviBridge | undefined = bridge()): Promise<void> {
  if (host) await host.invoke("open_privacy_settings", { pane });
}

export function formatUserCode(code: string): string {
  return code.length === 8 ? `${code.slice(0, 4)}-${code.slice(4)}` : code;
}

export function formatPeriodDate(date: string | Date | null | undefined, locale?: string): string {
  if (!date) return "the end of the period";
  const d = date instanceof Date ? date : new Date(date);
  if (Number.isNaN(d.getTime())) return "the end of the period";
  return d.toLocaleDateString(locale, { month: "long", day: "numeric" });
}

const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export function formatHours(minutes: number | null | undefined): string {
  const m = isNum(minutes) ? minutes : 120;
  if (m % 60 === 0) return m === 60 ? "1 hour" : `${m / 60} hours`;
  return `${m} minutes`;
}

export function periodHours(billing: Pick<BillingRecord, "periodMinutes"> | null | undefined): string {
  return formatHours(isNum(billing?.periodMinutes) ? billing!.periodMinutes : 300);
}

export function formatDuration(minutes: number): string {
  const total = Math.max(0, Math.floor(isNum(minutes) ? minutes : 0));
  const h = Math.floor(total / 60);
  const m = total % 60;
  const parts: string[] = [];
  if (h > 0) parts.push(`${h} ${h === 1 ? "hour" : "hours"}`);
  if (m > 0 || h === 0) parts.push(`${m} ${m === 1 ? "minute" : "minutes"}`);
  return parts.join(" ");
}

export function minutesSummary(status: AccountStatus | null | undefined): { title: string; desc: string } | null {
  if (!status?.signedIn || !isNum(status.minutesLeft) || !status.plan) return null;
  if (status.plan === "internal" || status.plan === "none") return null;
  const left = formatDuration(status.minutesLeft);
  const included = isNum(status.minutesIncluded) && status.minutesIncluded > 0 ? formatDuration(status.minutesIncluded) : null;
  const ofIncluded = included ? ` of ${included}` : "";
  if (status.plan === "free")
    return { title: "Translation time left today", desc: `${left}${ofIncluded}, more comes back within 24 hours` };
  if (status.plan === "trial")
    return {
      title: "Translation time left",
      desc: included ? `${left} of the ${included} in your free trial` : `${left} in your free trial`,
    };
  const renews = isNum(status.periodEnd) ? new Date(status.periodEnd * 1000) : (status.billing?.periodEndsAt ?? null);
  return {
    title: "Translation time left",
    desc: `${left}${ofIncluded}${renews ? `, renews on ${formatPeriodDate(renews)}` : ""}`,
  };
}

export function planSummary(billing: BillingRecord | null | undefined): { title: string; desc: string; action: string } | null {
  if (!billing || !billing.available || billing.plan === "internal") return null;
  const hours = periodHours(billing);
  if (billing.status === "trialing") {
    const ends = `Ends on ${formatPeriodDate(billing.trialEndsAt)}`;
    return {
      title: "Free trial",
      desc: billing.cancelAtPeriodEnd ? `${ends}, with no charge` : `${ends}, then ${PRICE_TEXT} for ${hours} of translation`,
      action: "Manage",
    };
  }
  if (billing.status === "past_due")
    return { title: "Omvi subscription", desc: "Your last payment didn’t go through", action: "Update card" };
  if (billing.status === "active")
    return {
      title: "Omvi Pro",
      desc: billing.cancelAtPeriodEnd
        ? `Ends on ${formatPeriodDate(billing.periodEndsAt)}`
        : `${PRICE_TEXT} for ${hours} of translation, renews on ${formatPeriodDate(billing.periodEndsAt)}`,
      action: "Manage",
    };
  if (billing.canTrial)
    return { title: "Omvi Pro", desc: `${hours} of translation for ${PRICE_TEXT}, with the first 7 days free`, action: "Upgrade" };
  return { title: "Omvi Pro", desc: `${hours} of translation for ${PRICE_TEXT}, cancel anytime`, action: "Upgrade" };
}

export function upgradeUrl(status: AccountStatus | null | undefined): string | null {
  const b = status?.billing;
  if (!status?.signedIn || !status.billingUrl || !b || !b.available) return null;
  if (["active", "trialing", "past_due"].includes(b.status)) return null;
  return b.plan === "free" || b.plan === "none" ? status.billingUrl : null;
}

export function balanceNotice(billing: BillingRecord | null | undefined): { text: string; action: string | null } | null {
  if (!billing || !billing.available) return null;
  switch (billing.plan) {
    case "none":
      return billing.canTrial
        ? { text: "Start your free trial to translate", action: "Start free trial" }
        : { text: "Subscribe to keep translating", action: "Subscribe" };
    case "trial":
      return {
        text: `You’ve used the ${formatHours(billing.trialMinutes)} in your free trial, subscribe now to keep translating`,
        action: "Subscribe now",
      };
    case "free":
      return { text: `You’ve used today’s free translation time, upgrade for ${periodHours(billing)} a month`, action: "Upgrade" };
    case "pro":
      return { text: `You’ve used this month’s translation time, it renews on ${formatPeriodDate(billing.periodEndsAt)}`, action: null };
    default:
      return null;
  }
}
