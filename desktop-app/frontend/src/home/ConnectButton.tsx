import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Icon } from "../shared/icons/Icon";
import { buttonColour, isBusy, type ButtonMode } from "./control";

const modeKey: Record<ButtonMode, string> = {
  connect: "connect",
  disconnect: "disconnect",
  connecting: "connecting",
  reconnecting: "reconnecting",
  disconnecting: "disconnecting",
};

export const cancelDelayMs = 10_000;

// The round connect button: power symbol or spinning ring, the mode's text and, after 10 s of
// connecting or reconnecting, a "Cancel" label.
export function ConnectButton({ mode, disabled, onPress }: { mode: ButtonMode; disabled: boolean; onPress: () => void }) {
  const { t } = useTranslation("dashboard");
  const [cancellable, setCancellable] = useState(false);

  useEffect(() => {
    setCancellable(false);
    if (mode !== "connecting" && mode !== "reconnecting") return;
    const timer = setTimeout(() => setCancellable(true), cancelDelayMs);
    return () => clearTimeout(timer);
  }, [mode]);

  const text = t(modeKey[mode]).toLocaleUpperCase();
  const colour = buttonColour(mode);
  const busy = isBusy(mode);
  const waiting = busy && !cancellable && !disabled;
  return (
    <button
      type="button"
      data-connect-button={mode}
      aria-label={cancellable ? `${text}: ${t("cancel")}` : text}
      disabled={disabled}
      onClick={onPress}
      className="qv-press relative flex size-[150px] shrink-0 flex-col items-center justify-center gap-1.5 rounded-full border-4 bg-chrome text-fg shadow-lg disabled:opacity-60"
      style={{ borderColor: colour, cursor: disabled ? undefined : waiting ? "wait" : "pointer" }}
    >
      {busy ? (
        <span aria-hidden="true" className="size-7 animate-spin rounded-full border-[3px] border-current border-t-transparent" style={{ color: colour }} />
      ) : (
        <Icon name="power" size={30} style={{ color: colour }} />
      )}
      <span className="text-[13px] font-bold tracking-wide">{text}</span>
      {cancellable && <span className="text-xs text-faint underline">{t("cancel")}</span>}
    </button>
  );
}
