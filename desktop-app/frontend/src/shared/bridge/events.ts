// The event adapter: one subscription function per app event. Each hands only the payload to the
// handler and returns the promise of its unsubscribe function. The page never emits.

import { listen, type Unsubscribe } from "./transport";
import type { AppUser, AuthStep, ServiceEvent, SetupStatus, SignOutReason } from "./types";

const serviceEventTypes = new Set(["state_changed", "settings_changed", "notice"]);

export const on = {
  serviceStatus: (handle: (status: SetupStatus) => void) => listen("service-status", (p) => handle(p as SetupStatus)),
  // Other event types of the VPN core ("updating", "update_ready") are not handed on.
  service: (handle: (event: ServiceEvent) => void) =>
    listen("service-event", (p) => {
      const type = (p as { type?: unknown } | null)?.type;
      if (typeof type === "string" && serviceEventTypes.has(type)) handle(p as ServiceEvent);
    }),
  accountChanged: (handle: (user: AppUser | null) => void) => listen("account-changed", (p) => handle((p ?? null) as AppUser | null)),
  signedOut: (handle: (reason: SignOutReason | null) => void) => listen("signed-out", (p) => handle((p ?? null) as SignOutReason | null)),
  signInError: (handle: (error: unknown) => void) => listen("sign-in-error", handle),
  authStep: (handle: (step: AuthStep) => void) => listen("auth-step", (p) => handle(p as AuthStep)),
  authError: (handle: (failure: unknown) => void) => listen("auth-error", handle),
  messagesChanged: (handle: () => void) => listen("messages-changed", () => handle()),
  menuOpenPage: (handle: (page: string) => void) => listen("menu-open-page", (p) => handle(String(p))),
  speedTest: (handle: (progress: unknown) => void) => listen("speed-test", handle),
};

// A view's subscriptions: it keeps the promises and, when it goes away, waits for each and calls it.
export class Subscriptions {
  private pending: Promise<Unsubscribe | undefined>[] = [];

  add(subscription: Promise<Unsubscribe>): void {
    this.pending.push(
      subscription.catch((error: unknown) => {
        console.warn("events:", error);
        return undefined;
      }),
    );
  }

  close(): void {
    const pending = this.pending;
    this.pending = [];
    for (const subscription of pending) void subscription.then((unsubscribe) => unsubscribe?.());
  }
}
