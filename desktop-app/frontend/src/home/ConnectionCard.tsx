import { createContext, useContext, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { ConnectionInfo } from "../shared/bridge/types";
import { placeName } from "../shared/i18n/store";
import { Icon } from "../shared/icons/Icon";
import { findLocation } from "../shared/locations/list";
import { byteText, elapsedText, endpointAddress, serverLabel } from "./format";
import { useLive, type Live } from "./useLive";

export const copiedMs = 1500;

const transportKey: Record<string, string> = { stealth: "modeStealth", openvpn: "modeOpenVpn", ikev2: "modeIkev2" };

function CopyButton({ text }: { text: string }) {
  const { t } = useTranslation("dashboard");
  const [copied, setCopied] = useState(0);
  useEffect(() => {
    if (copied === 0) return;
    const timer = setTimeout(() => setCopied(0), copiedMs);
    return () => clearTimeout(timer);
  }, [copied]);
  return (
    <button
      type="button"
      data-copy={copied ? "done" : "ready"}
      title={t("copyToClipboard")}
      aria-label={t("copyToClipboard")}
      className="qv-press text-faint hover:text-fg"
      onClick={() => {
        // Not awaited: the mark shows whether or not the copy succeeded.
        navigator.clipboard?.writeText(text).catch(() => {});
        setCopied((count) => count + 1);
      }}
    >
      <Icon name={copied ? "check" : "copy"} size={14} />
    </button>
  );
}

function Field({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="min-w-0">
      <div className="text-xs text-faint">{label}</div>
      <div className="flex items-center gap-2 truncate text-sm font-semibold">{children}</div>
    </div>
  );
}

const LiveContext = createContext<Live>({ now: 0, rates: null });

// Owns the clock and the rates, so that each second's tick renders again only the texts that
// read them: `children` is the same element from tick to tick, and React skips it.
function LiveFigures({ active, connection, children }: { active: boolean; connection: unknown; children: React.ReactNode }) {
  const live = useLive(active, connection);
  return <LiveContext.Provider value={live}>{children}</LiveContext.Provider>;
}

function ElapsedTime({ since }: { since: number }) {
  const { now } = useContext(LiveContext);
  return elapsedText(now, since);
}

function RateText({ direction, text }: { direction: "rx" | "tx"; text: (value: number | undefined) => string }) {
  return text(useContext(LiveContext).rates?.[direction]);
}

// The live connection's details, or one "Not connected" line.
export function ConnectionCard({ info }: { info: ConnectionInfo | null }) {
  return (
    <LiveFigures active={info !== null} connection={info?.connected_at}>
      <CardContent info={info} />
    </LiveFigures>
  );
}

function CardContent({ info }: { info: ConnectionInfo | null }) {
  const { t, i18n } = useTranslation("dashboard");
  const card = "w-full rounded-2xl border border-line bg-chrome px-5 py-4";

  if (!info) {
    return (
      <div className={card} data-connection-card="none">
        <div className="flex items-center gap-2 text-sm text-faint">
          <span className="size-2.5 rounded-full border-2 border-current" />
          {t("notConnected")}
        </div>
      </div>
    );
  }
  const place = findLocation(info.location);
  const city = (english: string) => placeName("cities", english, i18n);
  const transport = info.transport;
  const rate = (value: number | undefined) =>
    value === undefined ? "—" : t("statistics:perSecond", { value: byteText(value), defaultValue: "{{value}}/s" });
  return (
    <div className={card} data-connection-card="connected">
      <div className="flex items-center justify-between gap-3">
        <div className="flex items-center gap-2 text-sm font-semibold">
          <span className="size-2.5 rounded-full bg-vpn-connected" />
          <span data-connection-title>
            {t("connected")}
            {place ? ` · ${city(place.city)}` : ""}
          </span>
        </div>
        <span data-connection-time className="font-mono text-sm tabular-nums">
          <ElapsedTime since={info.connected_at} />
        </span>
      </div>
      <div data-connection-transport className="mt-1 text-xs text-faint">
        {t(transportKey[transport.type] ?? "modeWireGuard")}
        {transport.type === "stealth" ? ` · ${t(`stealthReason.${transport.reason}`)}` : ""}
      </div>
      <div className="mt-3 grid grid-cols-2 gap-x-6 gap-y-3">
        <Field label={t("vpnIpAddress")}>
          <span data-endpoint className="truncate select-text">
            {endpointAddress(info.server_endpoint)}
          </span>
          <CopyButton text={endpointAddress(info.server_endpoint)} />
        </Field>
        <Field label={t("server")}>
          <span data-server-label className="truncate">
            {serverLabel(info.location, info.server, city)}
          </span>
        </Field>
        <Field label={t("download")}>
          <span data-rate="download">
            <RateText direction="rx" text={rate} />
          </span>
        </Field>
        <Field label={t("upload")}>
          <span data-rate="upload">
            <RateText direction="tx" text={rate} />
          </span>
        </Field>
      </div>
    </div>
  );
}
