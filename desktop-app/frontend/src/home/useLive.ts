import { useEffect, useState } from "react";
import { flushSync } from "react-dom";
import { vpn } from "../shared/bridge/commands";
import { rateBetween, type Sample } from "./format";

export const tickMs = 1000;

export interface Live {
  // Whole seconds since 1970.
  now: number;
  // Null until two samples exist.
  rates: { rx: number; tx: number } | null;
}

const seconds = () => Math.floor(Date.now() / 1000);

// The connection card's clock and live rates while `active`: statistics at once and then every
// second. The clock and the rates change together when an answer arrives, so the page redraws
// once a second; a poll that has not answered by the next second leaves the clock to tick alone.
// A new connection (`key`) starts the rates from nothing.
export function useLive(active: boolean, key: unknown): Live {
  const [live, setLive] = useState<Live>(() => ({ now: seconds(), rates: null }));

  useEffect(() => {
    setLive({ now: seconds(), rates: null });
    if (!active) return;
    let running = true;
    let previous: Sample | null = null;
    let waiting = false;
    // Renders at once, inside the timer or the answer's callback: React's own scheduling would
    // first post a message on a MessageChannel, which WebKit carries through its network process.
    const show = (change: (current: Live) => Live) => flushSync(() => setLive(change));
    const tick = () => {
      if (waiting) {
        show((current) => ({ ...current, now: seconds() }));
        return;
      }
      waiting = true;
      vpn.statistics().then(
        (statistics) => {
          waiting = false;
          if (!running) return;
          const session = statistics?.session;
          let rates: Live["rates"] | undefined;
          if (session) {
            const sample = { rx: session.rx_bytes, tx: session.tx_bytes, at: performance.now() };
            if (previous) rates = rateBetween(previous, sample);
            previous = sample;
          }
          show((current) => ({ now: seconds(), rates: rates ?? current.rates }));
        },
        () => {
          waiting = false;
          if (running) show((current) => ({ ...current, now: seconds() }));
        },
      );
    };
    tick();
    const timer = setInterval(tick, tickMs);
    return () => {
      running = false;
      clearInterval(timer);
    };
  }, [active, key]);

  return live;
}
