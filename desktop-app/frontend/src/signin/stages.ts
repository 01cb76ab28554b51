// The sign-in view's stages and the pure rules of its screens.

import type { AuthStep } from "../shared/bridge/types";

export type Device = { id: string; name?: string; osInfo?: string; lastSeen?: string };
export type Provider = "email" | "apple" | "google";

export type Stage =
  | { stage: "welcome" }
  | { stage: "browser"; provider: "google" | "apple" }
  | { stage: "code"; email: string; flowId: string; resendAt: number }
  | { stage: "password"; email: string }
  | { stage: "name"; ticket: string; email: string; provider: Provider; suggestedName: string | null }
  | { stage: "devices"; ticket: string; maxDevices: number; nonReusableSlots: number; devices: Device[] };

export const welcome: Stage = { stage: "welcome" };

// A code sign-in as the service started it: the code screen's flow and when it may send again.
export interface CodeFlow {
  flowId: string;
  resendAfterSeconds: number;
  email?: string;
}

// The next stage for a sign-in step; null keeps the current one (signed in: the shell takes over).
export function stageForStep(step: AuthStep | null | undefined): Stage | null {
  switch (step?.step) {
    case "needs_profile":
      return { stage: "name", ticket: step.ticket, email: step.email, provider: "email", suggestedName: null };
    case "needs_terms":
      return {
        stage: "name",
        ticket: step.ticket,
        email: step.email,
        provider: step.provider === "apple" ? "apple" : "google",
        suggestedName: typeof step.suggestedName === "string" ? step.suggestedName : null,
      };
    case "device_limit":
      return {
        stage: "devices",
        ticket: step.ticket,
        maxDevices: step.maxDevices,
        nonReusableSlots: step.nonReusableSlots,
        devices: Array.isArray(step.devices) ? step.devices : [],
      };
    case "cancelled":
      return welcome;
    default:
      return null;
  }
}

const address = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function isEmailValid(typed: string): boolean {
  return address.test(typed.trim());
}

// Digits only, at most six.
export function codeInput(typed: string): string {
  return typed.replace(/\D/g, "").slice(0, 6);
}

export function resendSeconds(resendAt: number, now: number): number {
  return Math.max(0, Math.ceil((resendAt - now) / 1000));
}

export function nameAccepted(name: string): boolean {
  return name.trim().length >= 2;
}

// The date of a device's last use in the language, or null when it is missing or unreadable.
export function lastUsedDate(lastSeen: string | undefined, language: string): string | null {
  if (typeof lastSeen !== "string" || lastSeen === "") return null;
  const time = Date.parse(lastSeen);
  if (Number.isNaN(time)) return null;
  return new Intl.DateTimeFormat(language, { day: "numeric", month: "short", year: "numeric" }).format(time);
}
