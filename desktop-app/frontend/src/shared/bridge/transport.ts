// The shell's invoke call and event subscription, from the page's side.
//
// Calls go by the page's origin, never by trying one and falling back: ipc://localhost/ for the
// app's own qv: page, http://ipc.localhost/ for a page served over http (the test driver).
// Events arrive as one envelope text {event, id, payload} through window.__QV_IPC__.deliver.

export type Args = Record<string, unknown>;

function ipcBase(): string {
  return window.location.protocol === "qv:" ? "ipc://localhost/" : "http://ipc.localhost/";
}

// Resolves with the command's JSON answer; rejects with its failure value as the shell sent it.
export async function invoke<T = unknown>(command: string, args: Args = {}): Promise<T> {
  const response = await fetch(ipcBase() + command, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const text = await response.text();
  const value: unknown = text === "" ? null : JSON.parse(text);
  if (!response.ok) throw value;
  return value as T;
}

export type Unsubscribe = () => Promise<void>;

interface Handler {
  event: string;
  handle: (payload: unknown) => void;
}

const handlers = new Map<number, Handler>();
let nextHandler = 1;

export function deliver(text: string): void {
  let envelope: { event?: unknown; id?: unknown; payload?: unknown };
  try {
    envelope = JSON.parse(text);
  } catch {
    return;
  }
  const handler = typeof envelope.id === "number" ? handlers.get(envelope.id) : undefined;
  if (handler && handler.event === envelope.event) handler.handle(envelope.payload);
}

// Registers the handler for the named event from any source.
export async function listen(event: string, handle: (payload: unknown) => void): Promise<Unsubscribe> {
  const id = nextHandler++;
  handlers.set(id, { event, handle });
  try {
    await invoke("shell:listen", { event, handler: id });
  } catch (error) {
    handlers.delete(id);
    throw error;
  }
  return async () => {
    if (!handlers.delete(id)) return;
    await invoke("shell:unlisten", { event, eventId: id }).catch(() => {});
  };
}

declare global {
  interface Window {
    __QV_IPC__?: { deliver: (text: string) => void };
    __QV_EVENT__?: (text: string) => void;
  }
}

if (typeof window !== "undefined") {
  window.__QV_IPC__ = { deliver };
  // The shell's delivery function calls this name.
  window.__QV_EVENT__ = deliver;
}
