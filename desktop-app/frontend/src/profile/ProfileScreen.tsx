import { useState } from "react";
import { useTranslation } from "react-i18next";
import { account } from "../shared/bridge/commands";
import { errorText } from "../shared/bridge/readers";
import type { AppUser } from "../shared/bridge/types";
import { Icon } from "../shared/icons/Icon";
import { avatarLetter, displayName } from "./identity";

export const copiedForMs = 1500;

// Shows a check from a click until 1.5 s later, whatever the clipboard does. Each click starts its
// own timer, so the first timer to end brings the copy icon back.
function CopyButton({ text }: { text: string }) {
  const { t } = useTranslation("profile");
  const [copied, setCopied] = useState(false);
  const copy = () => {
    navigator.clipboard?.writeText(text).catch(() => {});
    setCopied(true);
    setTimeout(() => setCopied(false), copiedForMs);
  };
  return (
    <button
      type="button"
      title={t("copyId")}
      aria-label={t("copyId")}
      onClick={copy}
      data-copied={copied}
      className="qv-press qv-focus flex size-5 shrink-0 items-center justify-center rounded text-faint hover:bg-hover hover:text-fg"
    >
      {copied ? <Icon name="check" size={12} className="text-vpn-connected" /> : <Icon name="copy" size={12} />}
    </button>
  );
}

export function ProfileScreen({ profile }: { profile: AppUser }) {
  const { t } = useTranslation("profile");
  const [busy, setBusy] = useState(false);
  const name = displayName(profile.fullName);

  const signOut = () => {
    if (busy) return;
    setBusy(true);
    account
      .signOut()
      .catch((failure) => console.warn("sign out:", errorText(failure)))
      .finally(() => setBusy(false));
  };

  return (
    <div className="h-full overflow-y-auto p-6" data-screen="profile">
      <div className="mx-auto flex max-w-[672px] flex-col gap-6">
        <h1 className="text-2xl font-bold text-primary-500">{t("title")}</h1>
        <div className="glass flex bg-chrome items-center gap-4 rounded-2xl p-5">
          <div className="flex size-12 shrink-0 items-center justify-center rounded-full bg-primary-500 text-lg font-bold text-white" data-avatar>
            {avatarLetter(profile.fullName, profile.email)}
          </div>
          <div className="flex min-w-0 flex-1 flex-col gap-0.5">
            <p className="truncate font-semibold text-fg select-text" data-main-line>
              {name ?? profile.email}
            </p>
            {name !== null && (
              <p className="truncate text-sm text-muted select-text" data-second-line>
                {profile.email}
              </p>
            )}
            <div className="flex min-w-0 items-center gap-1.5 text-xs text-faint">
              <span className="shrink-0">{t("accountId")}</span>
              <span className="truncate font-mono select-text" data-user-id>
                {profile.userId}
              </span>
              <CopyButton text={profile.userId} />
            </div>
          </div>
          <button
            type="button"
            onClick={signOut}
            disabled={busy}
            className="qv-press qv-focus flex shrink-0 items-center gap-2 rounded-xl border border-red-500/70 px-3.5 py-2 text-sm font-medium text-red-500 disabled:opacity-50"
          >
            <Icon name="signOut" size={15} />
            {t("signOut")}
          </button>
        </div>
      </div>
    </div>
  );
}
