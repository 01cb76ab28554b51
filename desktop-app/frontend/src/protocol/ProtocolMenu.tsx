import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { vpn } from "../shared/bridge/commands";
import { errorText } from "../shared/bridge/readers";
import type { OpenVpnTransport, TransportMode } from "../shared/bridge/types";
import { Icon } from "../shared/icons/Icon";
import { useOutsidePress } from "../shared/useOutsidePress";
import { usePopupRoom } from "../shared/usePopupRoom";
import { modeTitle, transports, transportShort } from "./texts";
import { useTransportOptions } from "./useTransportOptions";

export interface ProtocolMenuProps {
  mode: TransportMode | null;
  transport: OpenVpnTransport | null;
  connected: boolean;
  reconnect: () => Promise<unknown>;
  disabled: boolean;
}

// The home screen's compact protocol chooser: a button that opens a panel of protocols, with the
// OpenVPN transports one level down. A change while connected reconnects at once.
export function ProtocolMenu({ mode, transport, connected, reconnect, disabled }: ProtocolMenuProps) {
  const { t } = useTranslation("settings");
  const { options } = useTransportOptions();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [shownMode, setShownMode] = useState(mode);
  const [shownTransport, setShownTransport] = useState<OpenVpnTransport>(transport ?? "auto");
  const [expanded, setExpanded] = useState(false);
  // The tooltip: while the pointer is on the button, or the keyboard put the focus there.
  const [hover, setHover] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  // Five protocols with the OpenVPN transports open.
  const room = usePopupRoom(root, open, 380);

  useEffect(() => setShownMode(mode), [mode]);
  useEffect(() => setShownTransport(transport ?? "auto"), [transport]);

  useOutsidePress(root, open, useCallback(() => setOpen(false), []));

  const focusables = () => [...(panel.current?.querySelectorAll<HTMLElement>("[data-menu-item]") ?? [])];

  useEffect(() => {
    if (!open) return;
    const items = focusables();
    (items.find((item) => item.dataset.selected === "true") ?? items[0])?.focus();
  }, [open]);

  // The focus goes back to the button without its tooltip: it shows again when the pointer enters.
  const close = () => {
    setOpen(false);
    button.current?.focus();
    setHover(false);
  };

  const change = async (nextMode: TransportMode, nextTransport: OpenVpnTransport) => {
    if (nextMode === shownMode && nextTransport === shownTransport) return;
    const before = { mode: shownMode, transport: shownTransport };
    setBusy(true);
    setError(null);
    setShownMode(nextMode);
    setShownTransport(nextTransport);
    try {
      if (nextTransport !== before.transport) await vpn.setOpenVpnTransport(nextTransport);
      if (nextMode !== before.mode) await vpn.setTransportMode(nextMode);
      if (connected) await reconnect();
    } catch (failure) {
      setShownMode(before.mode);
      setShownTransport(before.transport);
      setError(errorText(failure));
    }
    setBusy(false);
  };

  const onKey = (event: React.KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      close();
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const items = focusables();
      const at = items.indexOf(document.activeElement as HTMLElement);
      const step = event.key === "ArrowDown" ? 1 : -1;
      items[(at + step + items.length) % items.length]?.focus();
    }
  };

  const openPanel = () => {
    setExpanded(shownMode === "openvpn");
    setOpen((value) => !value);
  };

  const off = disabled || busy || options.length === 0;
  const title = busy || !shownMode ? "…" : modeTitle(t, options.find((o) => o.mode === shownMode) ?? { mode: shownMode });
  const badge = shownMode === "openvpn" && shownTransport !== "auto" ? shownTransport.toUpperCase() : null;
  const tipTitle = shownMode ? `${title}${shownMode === "openvpn" ? ` · ${transportShort(t, shownTransport)}` : ""}` : "";

  return (
    <div ref={root} className="relative w-[184px] shrink-0" data-protocol-menu>
      <button
        ref={button}
        type="button"
        disabled={off}
        aria-expanded={open}
        aria-haspopup="dialog"
        title={error ?? undefined}
        onMouseEnter={() => setHover(true)}
        onMouseLeave={() => setHover(false)}
        onFocus={(event) => setHover(event.currentTarget.matches(":focus-visible"))}
        onBlur={() => setHover(false)}
        onClick={openPanel}
        className="qv-press flex h-16 w-full items-center gap-2 rounded-2xl border border-line bg-chrome px-3 text-left disabled:opacity-60"
      >
        <span className="min-w-0 flex-1">
          <span className="block text-[11px] font-semibold tracking-wide text-faint uppercase">{t("protocolShort")}</span>
          <span data-protocol-shown className="flex items-center gap-1.5 truncate text-sm font-semibold text-primary-500">
            {title}
            {badge && !busy && <span className="rounded bg-primary-500/15 px-1 text-[10px]">{badge}</span>}
          </span>
        </span>
        <Icon name="chevronDown" size={16} className={`text-faint transition-transform ${open ? "rotate-180" : ""}`} />
      </button>
      {error && !open && (
        <span role="alert" className="sr-only">
          {error}
        </span>
      )}
      {hover && !open && !busy && shownMode && (
        <div role="tooltip" className="pointer-events-none absolute bottom-full left-0 z-20 mb-2 w-max max-w-[240px] rounded-lg bg-menu px-3 py-2 text-xs shadow-lg">
          <div className="font-semibold">{tipTitle}</div>
          <div className="text-faint">{t(`quickTags.${shownMode}`, { defaultValue: "" })}</div>
        </div>
      )}
      {open && (
        <div
          ref={panel}
          role="dialog"
          aria-label={t("protocolShort")}
          onKeyDown={onKey}
          style={{ maxHeight: room.height }}
          className={`absolute right-0 z-30 w-[19rem] overflow-y-auto rounded-2xl border border-line bg-menu p-2 shadow-2xl motion-safe:animate-[qv-pop_150ms_ease-out] ${room.up ? "bottom-full mb-2" : "top-full mt-2"}`}
        >
          <h3 className="px-2 pt-1 pb-2 text-xs font-semibold tracking-wide text-faint uppercase">{t("protocolShort")}</h3>
          <div role="radiogroup" aria-label={t("protocolShort")}>
            {options.map((option) => {
              const selected = option.mode === shownMode;
              const isOpenVpn = option.mode === "openvpn";
              return (
                <div key={option.mode}>
                  <button
                    type="button"
                    role="radio"
                    aria-checked={selected}
                    data-menu-item
                    data-mode={option.mode}
                    data-selected={selected}
                    title={t(`connectionModes.${option.mode}.description`, { defaultValue: "" })}
                    onClick={() => {
                      if (isOpenVpn) {
                        const collapse = shownMode === "openvpn" && expanded;
                        setExpanded(!collapse);
                        if (!collapse) setTimeout(() => panel.current?.querySelector<HTMLElement>("[data-transport][data-filled=true]")?.focus());
                        return;
                      }
                      close();
                      void change(option.mode, shownTransport);
                    }}
                    className={`flex w-full items-center gap-2 rounded-lg px-2 py-2 text-left hover:bg-hover ${selected ? "text-primary-500" : ""}`}
                  >
                    <span className="min-w-0 flex-1">
                      <span className="block text-sm font-semibold">{modeTitle(t, option)}</span>
                      <span className="block text-xs text-faint">{t(`quickTags.${option.mode}`, { defaultValue: "" })}</span>
                    </span>
                    {isOpenVpn ? (
                      <>
                        <span className="text-xs text-faint">{transportShort(t, shownTransport)}</span>
                        <Icon name="chevronDown" size={14} className={expanded ? "rotate-180" : ""} />
                      </>
                    ) : (
                      selected && <Icon name="check" size={16} />
                    )}
                  </button>
                  {isOpenVpn && expanded && (
                    <div className="flex gap-1 px-2 pb-2">
                      {transports.map((choice) => {
                        const filled = shownMode === "openvpn" && choice === shownTransport;
                        return (
                          <button
                            key={choice}
                            type="button"
                            data-menu-item
                            data-transport={choice}
                            data-filled={filled}
                            title={t(`openvpnTransport.${choice}Hint`)}
                            onClick={() => {
                              close();
                              void change("openvpn", choice);
                            }}
                            className={`flex-1 rounded-md border px-2 py-1 text-xs font-semibold ${filled ? "border-primary-500 bg-primary-500 text-white" : "border-line"}`}
                          >
                            {transportShort(t, choice)}
                          </button>
                        );
                      })}
                    </div>
                  )}
                </div>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}
