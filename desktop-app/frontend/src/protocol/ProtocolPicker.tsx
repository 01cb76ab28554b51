import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { vpn } from "../shared/bridge/commands";
import { errorText, problemOf } from "../shared/bridge/readers";
import type { OpenVpnTransport, Settings } from "../shared/bridge/types";
import { problemText } from "../home/control";
import { modeTitle, transports } from "./texts";
import { useTransportOptions } from "./useTransportOptions";

export interface ProtocolPickerProps {
  settings: Settings | null;
  disabled: boolean;
  // The running connection's connected_at while connected.
  connectedAt: number | null;
  reconnect: () => Promise<unknown>;
}

function Mark({ on }: { on: boolean }) {
  return (
    <span className={`mt-0.5 flex size-4 shrink-0 items-center justify-center rounded-full border-2 ${on ? "border-primary-500" : "border-line"}`}>
      {on && <span className="size-2 rounded-full bg-primary-500" />}
    </span>
  );
}

// The settings screen's list of protocols; a change made during a connection offers a reconnect.
export function ProtocolPicker({ settings, disabled, connectedAt, reconnect }: ProtocolPickerProps) {
  const { t } = useTranslation("settings");
  const [retries, setRetries] = useState(0);
  const loading = useTransportOptions(retries);
  const { options, loaded } = loading;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [marker, setMarker] = useState<number | null>(null);
  const focusWasInside = useRef(false);
  const root = useRef<HTMLDivElement>(null);
  const reconnectButton = useRef<HTMLButtonElement>(null);

  // A failed loading and a failed change share the one error line.
  useEffect(() => setError(loading.error), [loading.error]);

  const prompt = marker !== null && marker === connectedAt;
  useEffect(() => {
    if (prompt && focusWasInside.current) reconnectButton.current?.focus();
  }, [prompt]);

  const failed = (failure: unknown) => {
    const problem = problemOf(failure);
    setError(problem ? problemText(t, problem) : errorText(failure));
  };
  const run = async (command: () => Promise<unknown>) => {
    focusWasInside.current = !!root.current?.contains(document.activeElement);
    setBusy(true);
    setError(null);
    try {
      await command();
      setMarker(connectedAt);
    } catch (failure) {
      failed(failure);
    }
    setBusy(false);
  };
  const reconnectNow = async () => {
    setBusy(true);
    setError(null);
    setMarker(null);
    try {
      await reconnect();
    } catch (failure) {
      failed(failure);
    }
    setBusy(false);
  };

  const off = disabled || busy || !settings;
  const current = settings?.transport_mode;
  const currentTransport: OpenVpnTransport = settings?.openvpn_transport ?? "auto";
  return (
    <div ref={root} data-protocol-picker className="flex flex-col gap-2">
      <h3 className="text-sm font-semibold">{t("connectionMode")}</h3>
      <p className="text-xs text-faint">{t("protocolNextConnect")}</p>
      {error !== null && (
        <p role="alert" className="text-sm text-red-600 dark:text-red-400">
          {error}
        </p>
      )}
      {!loaded && (
        <button type="button" disabled={error === null} onClick={() => setRetries((n) => n + 1)} className="qv-press self-start rounded-lg border border-line px-3 py-1.5 text-sm">
          {error === null ? t("protocolLoading") : t("protocolRetry")}
        </button>
      )}
      <div role="radiogroup" aria-label={t("connectionMode")} className="flex flex-col gap-1">
        {options.map((option) => {
          const selected = option.mode === current;
          return (
            <div key={option.mode}>
              <button
                type="button"
                role="radio"
                aria-checked={selected}
                data-mode={option.mode}
                disabled={off}
                onClick={() => !selected && run(() => vpn.setTransportMode(option.mode))}
                className={`flex w-full items-start gap-3 rounded-lg px-2 py-2 text-left hover:bg-hover disabled:opacity-60 ${selected ? "text-primary-500" : ""}`}
              >
                <Mark on={selected} />
                <span className="min-w-0 flex-1">
                  <span className="block text-sm font-semibold">{modeTitle(t, option)}</span>
                  <span className="block text-xs text-faint">{t(`connectionModes.${option.mode}.description`, { defaultValue: t("protocolNextConnect") })}</span>
                </span>
              </button>
              {option.mode === "openvpn" && current === "openvpn" && (
                <div data-openvpn-transport className="ml-9 rounded-lg border border-line p-2">
                  <div className="text-[11px] font-semibold tracking-wide text-faint uppercase">{t("openvpnTransport.label")}</div>
                  {transports.map((choice) => (
                    <button
                      key={choice}
                      type="button"
                      role="radio"
                      aria-checked={choice === currentTransport}
                      data-transport={choice}
                      disabled={off}
                      onClick={() => choice !== currentTransport && run(() => vpn.setOpenVpnTransport(choice))}
                      className="flex w-full items-start gap-3 rounded-md px-1 py-1.5 text-left hover:bg-hover disabled:opacity-60"
                    >
                      <Mark on={choice === currentTransport} />
                      <span>
                        <span className="block text-sm">{t(`openvpnTransport.${choice}`)}</span>
                        <span className="block text-xs text-faint">{t(`openvpnTransport.${choice}Hint`)}</span>
                      </span>
                    </button>
                  ))}
                </div>
              )}
            </div>
          );
        })}
      </div>
      {prompt && (
        <div role="status" data-reconnect-prompt className="rounded-lg border border-line p-3 text-sm">
          <p>{t("protocolReconnectPrompt")}</p>
          <div className="mt-2 flex gap-2">
            <button ref={reconnectButton} type="button" disabled={busy || disabled} onClick={reconnectNow} className="qv-press rounded-lg bg-primary-500 px-3 py-1.5 font-semibold text-white">
              {t("protocolReconnect")}
            </button>
            <button type="button" onClick={() => setMarker(null)} className="qv-press rounded-lg border border-line px-3 py-1.5">
              {t("protocolLater")}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
