// The app's message records as the window reads them, and what each kind looks like.

import type { IconName } from "../shared/icons/Icon";

export type MessageKind = "update" | "news" | "promo" | "maintenance";

export interface MessageView {
  id: string;
  kind: MessageKind;
  title: string;
  body: string;
  ctaLabel: string | null;
  ctaAction: "none" | "update" | "url";
  dismissible: boolean;
  download?: boolean;
}

export interface BellItem extends MessageView {
  updatedAt: number | null;
  seen?: boolean;
  receivedAt?: null;
  actionable?: boolean;
}

export interface MessagesState {
  banner: MessageView | null;
  modal: MessageView | null;
}

export interface BellState {
  items: BellItem[];
  unread: number;
}

export const noMessages: MessagesState = { banner: null, modal: null };
export const emptyBell: BellState = { items: [], unread: 0 };

export const kinds: Record<MessageKind, { icon: IconName; colour: string; badge: string }> = {
  update: { icon: "download", colour: "#FF7428", badge: "update" },
  news: { icon: "newspaper", colour: "#42D47D", badge: "news" },
  promo: { icon: "tag", colour: "#FF7428", badge: "promo" },
  maintenance: { icon: "wrench", colour: "#FF5B62", badge: "maintenance" },
};

// An unknown kind looks like news.
export function kindOf(message: MessageView) {
  return kinds[message.kind] ?? kinds.news;
}

// The action button's label key or text; null when the message has no action button.
export function actionLabel(message: MessageView): { text: string } | { key: string } | null {
  if (message.ctaAction === "none") return null;
  if (typeof message.ctaLabel === "string" && message.ctaLabel !== "") return { text: message.ctaLabel };
  return { key: message.ctaAction === "url" ? "appMessages.cta.open" : "appMessages.cta.update" };
}

function isView(value: unknown): value is MessageView {
  return typeof value === "object" && value !== null && typeof (value as { id?: unknown }).id === "string";
}

export function readState(answer: unknown): MessagesState {
  const record = (answer ?? {}) as Record<string, unknown>;
  return { banner: isView(record.banner) ? record.banner : null, modal: isView(record.modal) ? record.modal : null };
}

export function readBell(answer: unknown): BellState {
  const record = (answer ?? {}) as Record<string, unknown>;
  const items = Array.isArray(record.items) ? record.items.filter(isView) : [];
  return { items: items as BellItem[], unread: typeof record.unread === "number" ? record.unread : 0 };
}

export function bellDate(updatedAt: number | null | undefined, language: string): string | null {
  if (typeof updatedAt !== "number" || !Number.isFinite(updatedAt)) return null;
  return new Intl.DateTimeFormat(language, { day: "numeric", month: "short" }).format(updatedAt);
}
