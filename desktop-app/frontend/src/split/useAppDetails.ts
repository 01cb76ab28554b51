import { useCallback, useEffect, useRef, useState } from "react";
import { vpn, type AppEntry } from "../shared/bridge/commands";

export type DetailsCache = ReadonlyMap<string, AppEntry>;

// App details by lower-cased path. Paths without an entry are asked for whenever the list of
// paths changes; answers are merged whenever they come, failures leave the path unknown.
export function useAppDetails(paths: readonly string[]) {
  const [cache, setCache] = useState<DetailsCache>(new Map());
  const known = useRef(cache);
  known.current = cache;
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const merge = useCallback((entries: readonly AppEntry[]) => {
    if (!live.current || entries.length === 0) return;
    setCache((current) => {
      const next = new Map(current);
      for (const entry of entries) if (typeof entry?.path === "string") next.set(entry.path.toLowerCase(), entry);
      return next;
    });
  }, []);

  const key = paths.join("\n");
  useEffect(() => {
    const missing = paths.filter((path) => !known.current.has(path.toLowerCase()));
    if (missing.length === 0) return;
    vpn.appDetails(missing).then((entries) => merge(Array.isArray(entries) ? entries : []), () => {});
  }, [key]);

  return { cache, merge };
}
