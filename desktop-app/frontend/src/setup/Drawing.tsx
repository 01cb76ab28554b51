import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

// Small drawings of what the desktop shows the user, hidden from assistive technology.

// A desktop window: a header bar with the title in its middle and the close button on its right.
export function MockWindow({ title, width = 200, children }: { title?: string; width?: number; children: ReactNode }) {
  return (
    <div aria-hidden="true" data-drawing={title ?? ""} style={{ width }} className="shrink-0 overflow-hidden rounded-lg border border-line bg-app text-[10px] shadow">
      <div className="relative flex min-h-5 items-center justify-center border-b border-line bg-chrome px-5 py-1">
        {title && <span className="min-w-0 text-[9px] font-semibold break-words">{title}</span>}
        <span className="absolute right-1.5 flex size-3 items-center justify-center rounded-full bg-line text-[7px] leading-none">✕</span>
      </div>
      <div className="p-2">{children}</div>
    </div>
  );
}

// The system's password prompt ("Authentication Required"), its "Authenticate" button ringed.
export function PasswordPromptDrawing({ width = 200 }: { width?: number }) {
  const { t } = useTranslation("system");
  return (
    <div aria-hidden="true" data-drawing="password-prompt" style={{ width }} className="shrink-0 overflow-hidden rounded-xl border border-line bg-app text-center text-[10px] shadow">
      <div className="px-3 pt-3 pb-2">
        <svg width="16" height="16" viewBox="0 0 24 24" className="mx-auto text-faint">
          <rect x="5" y="10" width="14" height="10" rx="2" fill="currentColor" />
          <path d="M8 10V7a4 4 0 0 1 8 0v3" fill="none" stroke="currentColor" strokeWidth="2" />
        </svg>
        <p className="mt-1 text-[11px] font-semibold">{t("macSetup.pictureTitle")}</p>
        <p className="mt-1 text-faint">{t("macSetup.pictureMessage")}</p>
        <div className="mt-2 rounded border border-line px-1.5 py-1 text-left text-faint">{t("macSetup.picturePassword")}</div>
      </div>
      <div className="flex border-t border-line">
        <span className="flex-1 py-1.5">{t("macSetup.pictureCancel")}</span>
        <span className="flex-1 border-l border-line py-1.5 font-semibold ring-2 ring-primary-500 ring-inset">{t("macSetup.pictureAuthenticate")}</span>
      </div>
    </div>
  );
}

// The browser's extensions page with Quorvel VPN's card switched on.
export function ExtensionsPageDrawing({ width = 200 }: { width?: number }) {
  const { t } = useTranslation("system");
  return (
    <MockWindow title={t("safariGuide.pictureExtensions")} width={width}>
      <div className="rounded-full bg-chrome px-2 py-0.5 text-faint">chrome://extensions</div>
      <div className="mt-1.5 flex items-center justify-between gap-1 rounded border border-line px-1.5 py-1">
        <span className="flex items-center gap-1">
          <span className="size-3 rounded-sm bg-primary-500" />
          Quorvel VPN
        </span>
        <span className="flex h-3 w-5 items-center justify-end rounded-full bg-blue-500 p-px">
          <span className="size-2.5 rounded-full bg-white" />
        </span>
      </div>
    </MockWindow>
  );
}
