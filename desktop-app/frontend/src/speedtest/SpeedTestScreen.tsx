import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { app } from "../shared/bridge/commands";
import { on, Subscriptions } from "../shared/bridge/events";
import { placeName } from "../shared/i18n/store";
import { Icon } from "../shared/icons/Icon";
import { findLocation } from "../shared/locations/list";
import type { TunnelState } from "../shared/bridge/types";
import { Gauge } from "./Gauge";
import { gaugeReading, isRunning, numberText, percentOf, startingRecord, type SpeedTestProgress } from "./gauge";

// Both commands go without waiting for their answers.
const start = () => void app.speedTestStart().catch(() => {});
const stop = () => void app.speedTestStop().catch(() => {});

function Tile({ name, label, value, unit, active, icon }: { name: string; label: string; value: number | null; unit: string; active: boolean; icon?: "arrowDown" | "arrowUp" }) {
  return (
    <div data-tile={name} data-active={active} className={`flex-1 rounded-xl border p-3 ${active ? "border-primary-500/50 bg-primary-500/10" : "border-line bg-chrome"}`}>
      <div className="flex items-center gap-1 text-xs text-faint">
        {icon && <Icon name={icon} size={12} className={icon === "arrowDown" ? "text-vpn-connected" : "text-primary-500"} />}
        {label}
      </div>
      <div className="mt-1 text-lg font-semibold tabular-nums">
        <span data-tile-value>{numberText(value)}</span> <span className="text-xs font-normal text-faint">{unit}</span>
      </div>
    </div>
  );
}

// The "Speed Test" page: draws the app's `speed-test` progress while open; leaving it stops the test.
export function SpeedTestScreen({ tunnel }: { tunnel: TunnelState | null }) {
  const { t, i18n } = useTranslation("speedtest");
  const [record, setRecord] = useState<SpeedTestProgress | null>(null);
  const [tips, setTips] = useState(false);

  useEffect(() => {
    let live = true;
    const subscriptions = new Subscriptions();
    subscriptions.add(on.speedTest((progress) => live && setRecord(progress as SpeedTestProgress)));
    return () => {
      live = false;
      subscriptions.close();
      stop();
    };
  }, []);

  const running = isRunning(record);
  const phase = record?.phase;
  const reading = gaugeReading(record);
  const connected = tunnel?.type === "connected";
  const place = connected ? findLocation(tunnel.info.location) : undefined;
  const city = place ? placeName("cities", place.city, i18n) : "";
  const onStart = () => {
    setRecord(startingRecord);
    start();
  };
  const onStop = () => {
    stop();
    setRecord(null);
  };
  const caption = {
    ping: <span>{t("ping")}</span>,
    download: (
      <span className="flex items-center gap-1">
        <Icon name="arrowDown" size={14} className="text-vpn-connected" />
        {t("download")}
      </span>
    ),
    upload: (
      <span className="flex items-center gap-1">
        <Icon name="arrowUp" size={14} className="text-primary-500" />
        {t("upload")}
      </span>
    ),
    testComplete: <span>{t("testComplete")}</span>,
    ready: <span className="text-primary-500">{t("ready")}</span>,
  }[reading.caption];
  const percent = record ? percentOf(record.progress) : 0;

  return (
    <div data-speedtest data-phase={phase ?? "idle"} className="relative mx-auto flex h-full max-w-[720px] flex-col items-center gap-4 overflow-y-auto px-6 py-8">
      <div className="flex w-full items-start justify-between gap-4">
        <div>
          <h1 className="text-2xl font-semibold">{t("title")}</h1>
          <p data-speedtest-route className="mt-1 flex items-center gap-2 text-sm text-faint">
            <span className={`size-2.5 rounded-full ${connected ? "bg-vpn-connected" : "border border-faint"}`} />
            {connected ? t("throughVpn", { city }) : t("withoutVpn")}
          </p>
        </div>
        <button type="button" aria-expanded={tips} className="qv-press flex items-center gap-1 rounded-lg border border-line px-3 py-1.5 text-sm" onClick={() => setTips((open) => !open)}>
          <Icon name="info" size={14} />
          {t("tips")}
        </button>
      </div>
      {tips && (
        <div data-tips className="w-full rounded-xl border border-line bg-chrome p-4 text-sm">
          <p>
            <strong>{t("ping")}: </strong>
            {t("pingDescription")}
          </p>
          <p>
            <strong>{t("download")}: </strong>
            {t("downloadDescription")}
          </p>
          <p>
            <strong>{t("upload")}: </strong>
            {t("uploadDescription")}
          </p>
          <ul className="mt-2 list-disc pl-5 text-faint">
            {(["tip1", "tip2", "tip3", "tip4"] as const).map((tip) => (
              <li key={tip}>{t(tip)}</li>
            ))}
          </ul>
        </div>
      )}
      <div className="relative h-[284px] w-[300px] shrink-0">
        <Gauge mbps={reading.needle} />
        {/* Under the lowest marks' labels, in the arc's open mouth. */}
        <div className="absolute inset-x-0 top-[218px] flex flex-col items-center">
          <div className="flex items-baseline gap-1">
            <span data-gauge-value className="text-4xl font-bold tabular-nums">
              {reading.unit ? numberText(reading.value) : ""}
            </span>
            {reading.unit && <span className="text-sm text-faint">{t(reading.unit)}</span>}
          </div>
          <div data-gauge-caption className="text-sm">
            {caption}
          </div>
        </div>
      </div>
      <div data-progress={running ? "shown" : "hidden"} className={`w-full max-w-[420px] ${running ? "" : "invisible"}`}>
        <div className="flex justify-between text-xs text-faint">
          <span data-progress-label>{phase === "latency" ? t("latency") : phase === "upload" ? t("upload") : t("download")}</span>
          <span data-progress-percent>{percent}%</span>
        </div>
        <div className="mt-1 h-1.5 overflow-hidden rounded-full bg-line">
          <div className="h-full rounded-full bg-primary-500" style={{ width: `${percent}%`, transition: "width 300ms" }} />
        </div>
      </div>
      <div className="flex w-full gap-3">
        <Tile name="ping" label={t("ping")} value={record?.latencyMs ?? null} unit={t("ms")} active={phase === "latency"} />
        <Tile name="jitter" label={t("jitter")} value={record?.jitterMs ?? null} unit={t("ms")} active={phase === "latency"} />
        <Tile name="download" label={t("download")} value={record?.downloadMbps ?? null} unit={t("mbps")} active={phase === "download"} icon="arrowDown" />
        <Tile name="upload" label={t("upload")} value={record?.uploadMbps ?? null} unit={t("mbps")} active={phase === "upload"} icon="arrowUp" />
      </div>
      {phase === "failed" && (
        <p role="alert" data-speedtest-failure className="w-full rounded-xl border border-red-500/40 bg-red-500/10 p-3 text-sm text-red-600 dark:text-red-400">
          {t("failed")}: {record?.error}
        </p>
      )}
      {running ? (
        <button type="button" data-speedtest-button="stop" className="qv-press flex items-center gap-2 rounded-xl border border-primary-500 px-6 py-2.5 font-semibold text-primary-500" onClick={onStop}>
          <Icon name="power" size={16} />
          {t("stopTest")}
        </button>
      ) : (
        <button type="button" data-speedtest-button="start" className="qv-press qv-cta flex items-center gap-2 rounded-xl bg-primary-500 px-6 py-2.5 font-semibold text-white" onClick={onStart}>
          <Icon name="refresh" size={16} />
          {t(record ? "testAgain" : "startSpeedTest")}
        </button>
      )}
      {record && (record.server || record.ip) && (
        <p data-speedtest-footer className="text-xs text-faint">
          {record.server && (
            <span>
              {t("testServer")}: {record.server.name} ({record.server.code})
            </span>
          )}
          {record.server && record.ip && " · "}
          {record.ip && (
            <span>
              {t("yourIp")}: <span className="font-mono select-text">{record.ip}</span>
              {record.ipPlace && ` · ${record.ipPlace}`}
            </span>
          )}
        </p>
      )}
    </div>
  );
}
