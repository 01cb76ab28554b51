import { useCallback, useEffect, useState } from "react";
import { app } from "../shared/bridge/commands";
import { errorText } from "../shared/bridge/readers";

// The browser protection's state as the app reports it.
export interface BrowserProtectionState {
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

export type SetBrowserProtectionState = (state: BrowserProtectionState) => void;

export const browserProtectionCommands = {
  state: () => app.browserProtectionState() as Promise<BrowserProtectionState>,
  enable: () => app.browserProtectionEnable() as Promise<BrowserProtectionState>,
  disable: () => app.browserProtectionDisable() as Promise<BrowserProtectionState>,
};

export const isReady = (state: BrowserProtectionState) => state.proxy === "running" && state.safariExtension;

export const needsAttention = (state: BrowserProtectionState) =>
  state.supported && (state.proxy !== "off" || state.awaitingApproval || state.lastAttemptFailed) && !isReady(state);

export function logBrowserProtectionFailure(error: unknown): void {
  console.warn("safari:", errorText(error));
}

// The settings screen's browser protection state: asked when the screen opens and each time the window gains
// focus; null until the first answer. A failure keeps what is held.
export function useBrowserProtectionState(active: boolean): [BrowserProtectionState | null, SetBrowserProtectionState] {
  const [state, setState] = useState<BrowserProtectionState | null>(null);
  useEffect(() => {
    if (!active) return;
    let live = true;
    const load = () => {
      browserProtectionCommands.state().then((answer) => live && setState(answer), logBrowserProtectionFailure);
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
  const set = useCallback((next: BrowserProtectionState) => setState(next), []);
  return [state, set];
}
