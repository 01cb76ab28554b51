import { useEffect, useState } from "react";
import { account } from "../shared/bridge/commands";
import { on, Subscriptions } from "../shared/bridge/events";
import { errorText } from "../shared/bridge/readers";
import type { AppUser, SignOutReason } from "../shared/bridge/types";

// undefined: not yet known; null: signed out.
export type Profile = AppUser | null | undefined;

// A sign-out reason stays a reason so that its sentence follows the language.
export type AccountError = { reason: SignOutReason } | { text: string } | null;

export const retryAfterFailureMs = 5000;

const reasons = new Set<unknown>(["device_removed", "session_ended"]);

export interface AccountState {
  profile: Profile;
  error: AccountError;
  // The message of the last failed profile reading, until a reading succeeds.
  readingError: string | null;
  setProfile: (profile: Profile) => void;
}

// Reads the account when mounted and again, from the start, whenever `language` changes.
// A failed reading of the profile is tried again every 5 s.
export function useAccount(language: string): AccountState {
  const [profile, setProfile] = useState<Profile>(undefined);
  const [error, setError] = useState<AccountError>(null);
  const [attempt, setAttempt] = useState(0);
  const [readingError, setReadingError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    let retry: ReturnType<typeof setTimeout> | undefined;
    const subscriptions = new Subscriptions();
    const takeReason = (reason: unknown) => {
      if (live && reasons.has(reason)) setError({ reason: reason as SignOutReason });
    };
    const check = () =>
      account.checkAccount().then(
        (answer) => {
          if (live && (answer?.type === "invalid" || answer?.type === "device_revoked")) setProfile(null);
        },
        (failure) => live && console.warn("account check:", errorText(failure)),
      );
    const subscribed = [
      on.accountChanged((user) => {
        if (!live) return;
        setProfile(user);
        setError(null);
        if (user) void check();
      }),
      on.signInError((failure) => live && setError({ text: errorText(failure) })),
      on.signedOut(takeReason),
    ];
    subscribed.forEach((subscription) => subscriptions.add(subscription));
    void Promise.allSettled(subscribed).then(() => {
      if (!live) return;
      account.signOutReason().then(takeReason, (failure) => live && console.warn("sign-out reason:", errorText(failure)));
      account.profile().then(
        (user) => {
          if (!live) return;
          setReadingError(null);
          setProfile(user ?? null);
          if (user) void check();
        },
        (failure) => {
          if (!live) return;
          setError({ text: errorText(failure) });
          setReadingError(errorText(failure));
          retry = setTimeout(() => setAttempt((n) => n + 1), retryAfterFailureMs);
        },
      );
    });
    return () => {
      live = false;
      clearTimeout(retry);
      subscriptions.close();
    };
  }, [language, attempt]);

  return { profile, error, readingError, setProfile };
}
