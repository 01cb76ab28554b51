import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { createInterface } from "node:readline";
import { FakeApp } from "./fakeApp";

// qv-ui-host (the real shell and the app's context) with the fake app answering every call the
// shell admitted, over the host's JSON lines.

export const uiHostPath = process.env.QV_UI_HOST ?? "qv-ui-host";

export interface RouteRequest {
  window: string;
  origin: string;
  method: string;
  url: string;
  body?: string;
}

export interface RouteAnswer {
  status: number;
  headers: Record<string, string>;
  body: Buffer;
}

export class UiHost {
  readonly app: FakeApp;
  private readonly child: ChildProcessWithoutNullStreams;
  private readonly evals = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  private nextEval = 1;
  private readonly routes = new Map<number, (answer: RouteAnswer) => void>();
  private nextRoute = 1;
  // --pipe: an event for a page, and the window operations the page asked for.
  onEvent: (window: string, envelope: string) => void = () => {};
  readonly windowOperations: { window: string; operation: string }[] = [];
  readonly lines: unknown[] = [];
  readonly exited: Promise<number | null>;

  // `wrap`: a command that runs the host, such as ["ip", "netns", "exec", "name"].
  constructor(args: string[], options: { app?: FakeApp; env?: Record<string, string>; wrap?: string[] } = {}) {
    this.app = options.app ?? new FakeApp();
    const [program, ...rest] = [...(options.wrap ?? []), uiHostPath, ...args];
    this.child = spawn(program, rest, { env: { ...process.env, ...options.env } });
    this.exited = new Promise((resolve) => this.child.on("exit", (code) => resolve(code)));
    this.app.connectShell(async (event, payload) => this.send({ emit: event, payload }));
    createInterface({ input: this.child.stdout }).on("line", (line) => void this.take(line));
    this.child.stderr.on("data", () => {});
  }

  private send(line: object): void {
    // A reply the page's call waited for may come after the test closed the host.
    if (!this.child.stdin.writable) return;
    this.child.stdin.write(JSON.stringify(line) + "\n");
  }

  private async take(text: string): Promise<void> {
    let line: Record<string, unknown>;
    try {
      line = JSON.parse(text);
    } catch {
      return;
    }
    this.lines.push(line);
    if (line.invoke) {
      const { id, command, args, window } = line.invoke as { id: number; command: string; args: Record<string, unknown>; window: string };
      const outcome = await this.app.handle(command, args ?? {}, window);
      this.send("ok" in outcome ? { reply: id, ok: outcome.ok } : { reply: id, error: outcome.error });
    } else if (typeof line.route === "number") {
      const settle = this.routes.get(line.route);
      this.routes.delete(line.route);
      settle?.({
        status: Number(line.status),
        headers: (line.headers ?? {}) as Record<string, string>,
        body: Buffer.from(String(line.body ?? ""), "base64"),
      });
    } else if (line.event) {
      const { window, envelope } = line.event as { window: string; envelope: string };
      this.onEvent(window, envelope);
    } else if (line.window) {
      this.windowOperations.push(line.window as { window: string; operation: string });
    } else if (typeof line.eval === "number") {
      const pending = this.evals.get(line.eval);
      this.evals.delete(line.eval);
      if ("error" in line) pending?.reject(new Error(String(line.error)));
      else pending?.resolve(line.result);
    }
  }

  // --pipe: one request routed from Chromium, answered as the real window's schemes answer it.
  route(request: RouteRequest): Promise<RouteAnswer> {
    const id = this.nextRoute++;
    return new Promise((resolve) => {
      this.routes.set(id, resolve);
      this.send({ route: id, ...request });
    });
  }

  // Runs a function body in the page and gives its JSON result.
  eval<T = unknown>(body: string): Promise<T> {
    const id = this.nextEval++;
    return new Promise<T>((resolve, reject) => {
      this.evals.set(id, { resolve: resolve as (v: unknown) => void, reject });
      this.send({ eval: id, body });
    });
  }

  async quit(): Promise<number | null> {
    this.send({ quit: true });
    this.child.stdin.end();
    return this.exited;
  }

  kill(): void {
    this.child.kill("SIGKILL");
  }
}
