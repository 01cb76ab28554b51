// The error-to-text mapper: every failure of a sign-in command, or one that arrives as an event,
// becomes one sentence in the interface language.

import type { i18n as I18n } from "i18next";
import { authRefusalOf } from "../shared/bridge/readers";

const httpStatusOnly = /^HTTP \d+$/;

export function rateLimitMinutes(retryAfterSeconds: number | undefined): number {
  const seconds = typeof retryAfterSeconds === "number" && Number.isFinite(retryAfterSeconds) ? retryAfterSeconds : 60;
  return Math.max(1, Math.ceil(seconds / 60));
}

export function errorSentence(failure: unknown, store: I18n): string {
  const t = (key: string, values?: Record<string, unknown>) => store.t(key, { ns: "auth", ...values });
  const has = (key: string) => store.exists(key, { ns: "auth" });
  const refusal = authRefusalOf(failure);
  if (!refusal) return t("errors.generic");
  const code = String(refusal.code);
  const reason = typeof refusal.reason === "string" ? refusal.reason : undefined;
  if (code === "WEAK_PASSWORD" && reason && has(`passwordReasons.${reason}`)) return t(`passwordReasons.${reason}`);
  if (code === "RATE_LIMITED") return t("errors.RATE_LIMITED", { minutes: rateLimitMinutes(refusal.retryAfterSeconds) });
  if (code === "GOOGLE_NO_ACCOUNT") return t("errors.GOOGLE_FAILED");
  // A code is in the table when the current language or the English fallback has it.
  if (code !== "" && has(`errors.${code}`)) return t(`errors.${code}`);
  if (typeof refusal.status === "number" && refusal.status >= 500) return t("errors.SERVER");
  if (code.startsWith("EMAIL_")) return t("errors.EMAIL_POLICY");
  if (code.startsWith("GOOGLE_")) return t("errors.GOOGLE_FAILED");
  const message = typeof refusal.message === "string" ? refusal.message : "";
  if (message !== "" && !httpStatusOnly.test(message)) return message;
  return t("errors.generic");
}
