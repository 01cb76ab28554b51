import { useLayoutEffect, useState, type RefObject } from "react";

export interface PopupRoom {
  // Opens above the anchor instead of below it.
  up: boolean;
  // The most height the popup may take on that side.
  height: number;
}

const gap = 8;

// Where a popup of `wanted` px under `anchor` fits: below when there is room, else on the side
// with more room, at most the room that side has inside the window and every clipping box around
// the anchor. Measured while `open`, again on every resize of the window.
export function usePopupRoom(anchor: RefObject<HTMLElement | null>, open: boolean, wanted: number): PopupRoom {
  const [room, setRoom] = useState<PopupRoom>({ up: false, height: wanted });
  useLayoutEffect(() => {
    if (!open) return;
    const measure = () => {
      const element = anchor.current;
      if (!element) return;
      let top = 0;
      let bottom = window.innerHeight;
      for (let at = element.parentElement; at && at !== document.body; at = at.parentElement) {
        if (getComputedStyle(at).overflowY === "visible") continue;
        const box = at.getBoundingClientRect();
        top = Math.max(top, box.top + at.clientTop);
        bottom = Math.min(bottom, box.top + at.clientTop + at.clientHeight);
      }
      const box = element.getBoundingClientRect();
      const below = bottom - box.bottom - 2 * gap;
      const above = box.top - top - 2 * gap;
      const up = below < wanted && above > below;
      setRoom({ up, height: Math.max(0, Math.min(wanted, up ? above : below)) });
    };
    measure();
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, [anchor, open, wanted]);
  return room;
}
