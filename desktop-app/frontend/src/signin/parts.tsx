// The pieces the sign-in screens are made of.

import { useId, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { app } from "../shared/bridge/commands";
import { resolvedLanguage } from "../shared/i18n/store";

export function Spinner({ size = 16, className = "" }: { size?: number; className?: string }) {
  return (
    <span
      aria-hidden="true"
      data-spinner
      className={`inline-block animate-spin rounded-full border-2 border-current border-t-transparent ${className}`}
      style={{ width: size, height: size }}
    />
  );
}

export function TitleBlock({ title, body }: { title: string; body?: string }) {
  return (
    <div className="text-center">
      <h1 className="text-[28px] leading-tight font-bold text-white">{title}</h1>
      {body !== undefined && <p className="mt-2 text-sm break-words text-white/70">{body}</p>}
    </div>
  );
}

export function FieldCard({ children }: { children: ReactNode }) {
  return <div className="rounded-2xl border border-white/10 bg-white/5 p-4 backdrop-blur-md">{children}</div>;
}

const inputClass =
  "min-h-12 w-full rounded-xl border border-white/15 bg-neutral-950 px-3.5 text-[15px] text-white outline-none placeholder:text-white/35 focus:border-[#FF8A5C] focus:ring-2 focus:ring-[#FF8A5C]/30";

export interface TextFieldProps {
  id?: string;
  label: string;
  value: string;
  onChange: (value: string) => void;
  type?: string;
  autoComplete?: string;
  placeholder?: string;
  autoFocus?: boolean;
  inputMode?: "numeric" | "text" | "email";
  spellCheck?: boolean;
  className?: string;
  trailing?: ReactNode;
}

export function TextField(props: TextFieldProps) {
  const fallbackId = useId();
  const id = props.id ?? fallbackId;
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={id} className="text-xs font-medium text-white/70">
        {props.label}
      </label>
      <div className="relative">
        <input
          id={id}
          type={props.type ?? "text"}
          value={props.value}
          onChange={(event) => props.onChange(event.target.value)}
          autoComplete={props.autoComplete}
          placeholder={props.placeholder}
          autoFocus={props.autoFocus}
          inputMode={props.inputMode}
          spellCheck={props.spellCheck}
          className={`${inputClass} ${props.trailing ? "pr-12" : ""} ${props.className ?? ""}`}
        />
        {props.trailing && <div className="absolute inset-y-0 right-1.5 flex items-center">{props.trailing}</div>}
      </div>
    </div>
  );
}

export function PasswordField(props: Omit<TextFieldProps, "type" | "trailing" | "spellCheck">) {
  const { t } = useTranslation("auth");
  const [shown, setShown] = useState(false);
  const toggle = (
    <button
      type="button"
      onClick={() => setShown((value) => !value)}
      aria-label={shown ? t("hidePassword") : t("showPassword")}
      title={shown ? t("hidePassword") : t("showPassword")}
      className="qv-focus rounded-lg px-2 py-1 text-xs text-white/60 hover:text-white"
    >
      {shown ? "◉" : "◎"}
    </button>
  );
  return <TextField {...props} type={shown ? "text" : "password"} spellCheck={false} trailing={toggle} />;
}

export function PrimaryButton(props: { label: string; busy?: boolean; disabled?: boolean; type?: "submit" | "button"; onClick?: () => void }) {
  const off = !!props.busy || !!props.disabled;
  return (
    <button
      type={props.type ?? "button"}
      onClick={props.onClick}
      disabled={off}
      aria-busy={props.busy || undefined}
      className={`qv-press qv-cta qv-focus relative flex min-h-12 w-full items-center justify-center gap-2 rounded-xl text-[15px] font-semibold ${
        props.disabled && !props.busy ? "bg-white/10 text-white/45" : "bg-gradient-to-r from-[#FF8A5C] to-[#FA7D29] text-[#161616]"
      }`}
    >
      {props.busy && <Spinner />}
      {props.label}
    </button>
  );
}

export function LinkButton(props: { label: string; onClick: () => void; disabled?: boolean; busy?: boolean; className?: string }) {
  return (
    <button
      type="button"
      onClick={props.onClick}
      disabled={props.disabled}
      className={`qv-focus flex w-full items-center justify-center gap-2 py-1.5 text-sm text-[#FF8A5C] hover:text-[#FFB08F] disabled:opacity-45 ${props.className ?? ""}`}
    >
      {props.busy && <Spinner size={12} />}
      <span className="qv-link">{props.label}</span>
    </button>
  );
}

export function AlertLine({ message }: { message: string | null }) {
  if (!message) return null;
  return (
    <div role="alert" className="rounded-xl border border-red-400/60 bg-red-500/10 px-3.5 py-2.5 text-sm break-words text-red-200">
      {message}
    </div>
  );
}

export function openWebsite(page: "terms" | "privacy" | "dashboard"): void {
  app.openWebsitePage(page, resolvedLanguage()).catch(() => {});
}

export function LegalLine({ lead }: { lead: string }) {
  const { t } = useTranslation("auth");
  const inline = "qv-focus underline decoration-white/30 underline-offset-2 hover:text-white";
  return (
    <p className="text-center text-xs leading-relaxed text-white/55" data-legal>
      {lead}{" "}
      <button type="button" className={inline} onClick={() => openWebsite("terms")}>
        {t("terms")}
      </button>{" "}
      {t("and")}{" "}
      <button type="button" className={inline} onClick={() => openWebsite("privacy")}>
        {t("privacy")}
      </button>
      .
    </p>
  );
}

export function GoogleMark() {
  return (
    <svg width="20" height="20" viewBox="0 0 48 48" aria-hidden="true">
      <path fill="#EA4335" d="M24 9.5c3.5 0 6.6 1.2 9 3.6l6.7-6.7C35.6 2.4 30.2 0 24 0 14.6 0 6.6 5.4 2.7 13.2l7.8 6.1C12.4 13.7 17.7 9.5 24 9.5Z" />
      <path fill="#4285F4" d="M46.5 24.5c0-1.6-.1-3.1-.4-4.5H24v9h12.7c-.6 3-2.3 5.5-4.8 7.2l7.6 5.9c4.4-4.1 7-10.1 7-17.6Z" />
      <path fill="#FBBC05" d="M10.5 28.7A14.5 14.5 0 0 1 9.5 24c0-1.6.3-3.2.8-4.7l-7.8-6.1A24 24 0 0 0 0 24c0 3.9.9 7.5 2.6 10.8l7.9-6.1Z" />
      <path fill="#34A853" d="M24 48c6.5 0 11.9-2.1 15.9-5.8l-7.6-5.9c-2.1 1.4-4.9 2.3-8.3 2.3-6.3 0-11.6-4.2-13.5-9.9l-7.9 6.1C6.5 42.6 14.6 48 24 48Z" />
    </svg>
  );
}

export function AppleMark() {
  return (
    <svg width="18" height="20" viewBox="0 0 17 20" aria-hidden="true" fill="currentColor">
      <path d="M14.1 10.6c0-2.6 2.1-3.8 2.2-3.9-1.2-1.8-3.1-2-3.7-2-1.6-.2-3.1.9-3.9.9-.8 0-2-.9-3.4-.9-1.7 0-3.3 1-4.2 2.6-1.8 3.1-.5 7.7 1.3 10.2.8 1.2 1.8 2.6 3.1 2.5 1.2 0 1.7-.8 3.2-.8s1.9.8 3.2.8c1.3 0 2.2-1.2 3-2.4.9-1.4 1.3-2.7 1.3-2.8 0 0-2.6-1-2.6-4.2ZM11.6 3c.7-.8 1.1-1.9 1-3-1 0-2.1.7-2.8 1.5-.6.7-1.2 1.8-1 2.9 1.1.1 2.1-.6 2.8-1.4Z" />
    </svg>
  );
}
