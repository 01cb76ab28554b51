import { notAllowed, notFound, readCommandList, shellOperations } from "./commands";

// A scriptable desktop app behind the page's bridge: answers, failures, held answers, a call log
// and pushed events. It refuses as the shell does: a name outside the table, or any call from a
// window other than "main", is "not allowed by ACL"; a name only other platforms serve is "not
// found". The same app answers whether the page runs in Chromium or behind the real shell.

export type Outcome = { ok: unknown } | { error: unknown };
export type Responder = (args: Record<string, unknown>) => Outcome | Promise<Outcome>;

export interface Call {
  command: string;
  args: Record<string, unknown>;
  window: string;
}

export interface Held {
  resolve(value: unknown): void;
  reject(failure: unknown): void;
}

const commandList = readCommandList();

// What the app answers when a test scripts nothing: signed out, nothing pending, no 1.x file.
const defaults: Record<string, unknown> = {
  account_profile: null,
  account_sign_out_reason: null,
  account_check: { type: "valid" },
  legacy_preferences: { favourites: [], language: null, location: null, theme: null },
  service_status: { connected: false, error: "the VPN configuration is loading" },
  menu_take_page: null,
  autostart_enabled: false,
  updater_info: { available: false, build: "1" },
  messages_state: { banner: null, modal: null },
  messages_bell: { items: [], unread: 0 },
  messages_open_bell: { items: [], unread: 0 },
  messages_mark_shown: true,
};

export class FakeApp {
  readonly calls: Call[] = [];
  readonly window: string;
  private readonly responders = new Map<string, Responder>();
  private readonly listeners = new Map<number, string>();
  private deliverEnvelope: (text: string) => Promise<void> = async () => {};
  private shellEmit?: (event: string, payload: unknown) => Promise<void>;

  constructor(options: { window?: string } = {}) {
    this.window = options.window ?? "main";
  }

  // How events reach the page (page.evaluate in Chromium, the host's emit line behind the shell).
  connect(deliver: (text: string) => Promise<void>): void {
    this.deliverEnvelope = deliver;
  }

  // Behind the real shell, which keeps the page's subscriptions and delivers the events itself.
  connectShell(emit: (event: string, payload: unknown) => Promise<void>): void {
    this.shellEmit = emit;
  }

  answer(command: string, value: unknown | ((args: Record<string, unknown>) => unknown)): this {
    this.responders.set(command, (args) => ({ ok: typeof value === "function" ? (value as (a: unknown) => unknown)(args) : value }));
    return this;
  }

  fail(command: string, failure: unknown): this {
    this.responders.set(command, () => ({ error: failure }));
    return this;
  }

  // Every later call of `command` waits until the test settles it through the handle.
  hold(command: string): Held[] {
    const held: Held[] = [];
    this.responders.set(
      command,
      () =>
        new Promise<Outcome>((settle) => {
          held.push({ resolve: (ok) => settle({ ok }), reject: (error) => settle({ error }) });
        }),
    );
    return held;
  }

  respond(command: string, responder: Responder): this {
    this.responders.set(command, responder);
    return this;
  }

  callsOf(command: string): Call[] {
    return this.calls.filter((call) => call.command === command);
  }

  subscribed(event: string): boolean {
    return [...this.listeners.values()].includes(event);
  }

  // Pushes an event to every page handler subscribed to it.
  async emit(event: string, payload: unknown = null): Promise<void> {
    if (this.shellEmit) return this.shellEmit(event, payload);
    for (const [id, name] of this.listeners) {
      if (name === event) await this.deliverEnvelope(JSON.stringify({ event, id, payload }));
    }
  }

  async handle(command: string, args: Record<string, unknown>, window: string = this.window): Promise<Outcome> {
    this.calls.push({ command, args, window });
    const admitted = shellOperations.has(command) || commandList.desktop.has(command) || commandList.otherPlatforms.has(command);
    if (!admitted || window !== "main") return { error: notAllowed(command) };
    if (shellOperations.has(command)) return this.shellOperation(command, args);
    const responder = this.responders.get(command);
    if (responder) return responder(args);
    if (commandList.otherPlatforms.has(command)) return { error: notFound(command) };
    return { ok: command in defaults ? defaults[command] : null };
  }

  private shellOperation(command: string, args: Record<string, unknown>): Outcome {
    switch (command) {
      case "shell:app_version":
        return { ok: "2.0.4" };
      case "shell:listen":
        this.listeners.set(Number(args.handler), String(args.event));
        return { ok: args.handler };
      case "shell:unlisten":
        this.listeners.delete(Number(args.eventId));
        return { ok: null };
      default:
        return { ok: null };
    }
  }
}
