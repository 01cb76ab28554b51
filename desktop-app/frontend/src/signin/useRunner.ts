import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorSentence } from "./errorSentence";

// Reports whether it handled the failure; when it did, the problem stays as it left it.
export type FailureHandler = (failure: unknown) => boolean;

export interface Runner {
  busy: boolean;
  problem: string | null;
  setProblem: (problem: string | null) => void;
  run<T>(action: () => Promise<T>, onSuccess: (answer: T) => void, onFailure?: FailureHandler): void;
}

// One command at a time for a screen, with its busy flag and its problem sentence. Answers that
// arrive after the screen has gone are dropped.
export function useRunner(): Runner {
  const { i18n } = useTranslation();
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const running = useRef(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const run = useCallback(
    <T>(action: () => Promise<T>, onSuccess: (answer: T) => void, onFailure?: FailureHandler) => {
      if (running.current) return;
      running.current = true;
      setBusy(true);
      setProblem(null);
      action()
        .then(
          (answer) => {
            if (live.current) onSuccess(answer);
          },
          (failure: unknown) => {
            if (!live.current) return;
            if (!onFailure?.(failure)) setProblem(errorSentence(failure, i18n));
          },
        )
        .finally(() => {
          running.current = false;
          if (live.current) setBusy(false);
        });
    },
    [i18n],
  );

  return { busy, problem, setProblem, run };
}
