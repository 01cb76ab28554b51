import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../shared/bridge/readers";

// One runner for a page's changes: busy while a command runs, the failure turned into the
// page's error text by `describe`, answers after the page has gone dropped.
export interface ChangeRunner {
  busy: boolean;
  error: string | null;
  setError: (text: string | null) => void;
  run<T>(command: () => Promise<T>, done?: (answer: T) => void): Promise<void>;
}

export function useChange(describe: (message: string) => string = (message) => message): ChangeRunner {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  const describeRef = useRef(describe);
  describeRef.current = describe;

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const run = useCallback(async <T,>(command: () => Promise<T>, done?: (answer: T) => void) => {
    setBusy(true);
    setError(null);
    try {
      const answer = await command();
      if (live.current) done?.(answer);
    } catch (failure) {
      if (live.current) setError(describeRef.current(errorText(failure)));
    }
    if (live.current) setBusy(false);
  }, []);

  return { busy, error, setError, run };
}
