import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// Data, cache and runtime folders of a real window's own: the single-instance socket of another
// test's app must not answer for this one. The web engine's processes carry these folders in
// their environment and may outlive the shell for a while, writing their shader cache.

export interface WindowFolders {
  data: string;
  env: Record<string, string>;
}

export function windowFolders(prefix: string): WindowFolders {
  const data = mkdtempSync(join(tmpdir(), prefix));
  for (const folder of ["run", "cache"]) mkdirSync(join(data, folder), { mode: 0o700 });
  return { data, env: { XDG_DATA_HOME: data, XDG_RUNTIME_DIR: join(data, "run"), XDG_CACHE_HOME: join(data, "cache") } };
}

// Processes whose environment names `data` as their data folder.
function processesUsing(data: string): number[] {
  const mark = Buffer.from(`XDG_DATA_HOME=${data}\0`);
  const found: number[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (readFileSync(`/proc/${entry}/environ`).includes(mark)) found.push(Number(entry));
    } catch {
      // Gone already, or not ours to read.
    }
  }
  return found;
}

const pause = () => new Promise((resolve) => setTimeout(resolve, 100));

// Removes the folders once every process started with them has ended (a generous wait: the
// machine may be busy), ending what is still there after it.
export async function removeWindowFolders(folders: WindowFolders, waitMs = 60_000): Promise<void> {
  const until = Date.now() + waitMs;
  let left = processesUsing(folders.data);
  while (left.length > 0 && Date.now() < until) {
    await pause();
    left = processesUsing(folders.data);
  }
  if (left.length > 0) {
    console.warn("ending processes still using", folders.data, left);
    for (const pid of left) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // Ended meanwhile.
      }
    }
    while (processesUsing(folders.data).length > 0 && Date.now() < until + 10_000) await pause();
  }
  rmSync(folders.data, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
