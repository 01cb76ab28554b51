import { useEffect, useState } from "react";
import { vpn } from "../shared/bridge/commands";
import { errorText } from "../shared/bridge/readers";
import type { Statistics } from "../shared/bridge/types";
import { ratesBetween, sampleOf, type Rates, type StatisticsSample } from "./format";

export const pollEveryMs = 1000;

export interface PolledStatistics {
  record: Statistics | null;
  failure: string | null;
  rates: Rates | null;
  // Milliseconds of the last tick, so that durations advance every second.
  now: number;
}

// `statistics` at once and every second while the page is shown, with live rates from the
// answers' arrival times. A failure keeps the last record and rates; a late answer is dropped.
export function usePolledStatistics(): PolledStatistics {
  const [polled, setPolled] = useState<PolledStatistics>(() => ({ record: null, failure: null, rates: null, now: Date.now() }));

  useEffect(() => {
    let live = true;
    let previous: StatisticsSample | null = null;
    let waiting = false;
    const tick = () => {
      setPolled((current) => ({ ...current, now: Date.now() }));
      if (waiting) return;
      waiting = true;
      vpn.statistics().then(
        (answer) => {
          waiting = false;
          if (!live) return;
          // An answer without a record reads as no session and no history.
          const record: Statistics = { session: answer?.session ?? null, history: Array.isArray(answer?.history) ? answer.history : [] };
          const at = Date.now();
          let rates: Rates | null = null;
          if (record.session) {
            const sample = sampleOf(record.session, at);
            rates = previous ? ratesBetween(previous, sample) : null;
            previous = sample;
          } else {
            previous = null;
          }
          setPolled({ record, failure: null, rates, now: at });
        },
        (error) => {
          waiting = false;
          if (live) setPolled((current) => ({ ...current, failure: errorText(error), now: Date.now() }));
        },
      );
    };
    tick();
    const timer = setInterval(tick, pollEveryMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  return polled;
}
