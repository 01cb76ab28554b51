import { useCallback, useEffect, useState } from "react";
import { app } from "../shared/bridge/commands";
import { errorText } from "../shared/bridge/readers";

// The Safari protection's state as the app reports it.
export interface SafariState {
  supported: boolean;
  proxy: "off" | "starting" | "stopped" | "running";
  awaitingApproval: boolean;
  lastAttemptFailed: boolean;
  systemExtension: "none" | "approval" | "allowed";
  configured: boolean;
  safariExtension: boolean;
  missingFromApp: boolean;
  problem: string | null;
}

export type SetSafariState = (state: SafariState) => void;

export const safariCommands = {
  state: () => app.safariState() as Promise<SafariState>,
  enable: () => app.safariEnable() as Promise<SafariState>,
  disable: () => app.safariDisable() as Promise<SafariState>,
};

export const isReady = (state: SafariState) => state.proxy === "running" && state.safariExtension;

export const needsAttention = (state: SafariState) =>
  state.supported && (state.proxy !== "off" || state.awaitingApproval || state.lastAttemptFailed) && !isReady(state);

export function logSafariFailure(error: unknown): void {
  console.warn("safari:", errorText(error));
}

// The settings screen's Safari state: asked when the screen opens and each time the window gains
// focus; null until the first answer. A failure keeps what is held.
export function useSafariState(active: boolean): [SafariState | null, SetSafariState] {
  const [state, setState] = useState<SafariState | null>(null);
  useEffect(() => {
    if (!active) return;
    let live = true;
    const load = () => {
      safariCommands.state().then((answer) => live && setState(answer), logSafariFailure);
    };
    // One load per gain of focus: WebKitGTK repeats the window's focus event without a blur between.
    let away = true;
    const focused = (event: FocusEvent) => {
      if (event.target !== window || !away) return;
      away = false;
      load();
    };
    const blurred = (event: FocusEvent) => {
      if (event.target === window) away = true;
    };
    load();
    window.addEventListener("focus", focused);
    window.addEventListener("blur", blurred);
    return () => {
      live = false;
      window.removeEventListener("focus", focused);
      window.removeEventListener("blur", blurred);
    };
  }, [active]);
  const set = useCallback((next: SafariState) => setState(next), []);
  return [state, set];
}
