import { useEffect, useState } from "react";
import { vpn } from "../shared/bridge/commands";
import { errorText } from "../shared/bridge/readers";
import type { TransportOption } from "./texts";

// The app's protocol list, asked for when shown and again at each `attempt`; an answer that
// comes after the control has gone is dropped.
export function useTransportOptions(attempt = 0): { options: TransportOption[]; loaded: boolean; error: string | null } {
  const [result, setResult] = useState<{ options: TransportOption[]; loaded: boolean; error: string | null }>({ options: [], loaded: false, error: null });
  useEffect(() => {
    let live = true;
    setResult((current) => ({ ...current, loaded: false, error: null }));
    vpn.transportOptions().then(
      (list) => live && setResult({ options: Array.isArray(list) ? list : [], loaded: true, error: null }),
      (failure) => live && setResult((current) => ({ ...current, error: errorText(failure) })),
    );
    return () => {
      live = false;
    };
  }, [attempt]);
  return result;
}
