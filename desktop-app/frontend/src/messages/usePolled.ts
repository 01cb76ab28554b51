import { useEffect } from "react";
import { on, Subscriptions } from "../shared/bridge/events";

export const reloadEveryMs = 60_000;

// Calls `reload` at once, every minute, on each `messages-changed` and each time the window gains
// focus; `onFocus` runs after the reload on focus.
export function usePolled(reload: () => void, onFocus?: () => void): void {
  useEffect(() => {
    reload();
    const timer = setInterval(reload, reloadEveryMs);
    const subscriptions = new Subscriptions();
    subscriptions.add(on.messagesChanged(reload));
    const focused = () => {
      reload();
      onFocus?.();
    };
    window.addEventListener("focus", focused);
    return () => {
      clearInterval(timer);
      subscriptions.close();
      window.removeEventListener("focus", focused);
    };
  }, [reload, onFocus]);
}
