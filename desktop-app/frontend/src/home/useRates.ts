import { useEffect, useState } from "react";
import { vpn } from "../shared/bridge/commands";
import { rateBetween, type Sample } from "./format";

export const statisticsIntervalMs = 1000;

// Live transfer rates while `active`: statistics at once and then every second; null until two
// samples exist. A new connection (`key`) starts from nothing.
export function useRates(active: boolean, key: unknown): { rx: number; tx: number } | null {
  const [rates, setRates] = useState<{ rx: number; tx: number } | null>(null);

  useEffect(() => {
    setRates(null);
    if (!active) return;
    let live = true;
    let previous: Sample | null = null;
    const poll = () => {
      vpn.statistics().then(
        (statistics) => {
          const session = statistics?.session;
          if (!live || !session) return;
          const sample = { rx: session.rx_bytes, tx: session.tx_bytes, at: performance.now() };
          if (previous) setRates(rateBetween(previous, sample));
          previous = sample;
        },
        () => {},
      );
    };
    poll();
    const timer = setInterval(poll, statisticsIntervalMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [active, key]);

  return rates;
}

// Whole seconds since 1970, redrawn once a second while `active`.
export function useNowSeconds(active: boolean): number {
  const [now, setNow] = useState(() => Math.floor(Date.now() / 1000));
  useEffect(() => {
    if (!active) return;
    setNow(Math.floor(Date.now() / 1000));
    const timer = setInterval(() => setNow(Math.floor(Date.now() / 1000)), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}
