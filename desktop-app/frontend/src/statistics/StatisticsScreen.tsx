import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { StateChip, cityOf } from "../home/MultiLocation";
import { byteText } from "../home/format";
import { vpn, type AppEntry } from "../shared/bridge/commands";
import type { SplitTunnel } from "../shared/bridge/readers";
import type { ConnectionInfo, HistoryEntry } from "../shared/bridge/types";
import { placeName } from "../shared/i18n/store";
import { Icon } from "../shared/icons/Icon";
import { Flag } from "../shared/locations/flags";
import { findLocation } from "../shared/locations/list";
import type { VpnServiceModel } from "../vpn/serviceModel";
import { durationOf, nameFromPath, splitAppPaths, whereAppsGo, type AppRow, type Counts } from "./format";
import { usePolledStatistics } from "./usePolledStatistics";

function useDuration() {
  const { t } = useTranslation("statistics");
  return (seconds: number) => {
    const { key, values } = durationOf(seconds);
    return t(key, values);
  };
}

function useCity() {
  const { i18n } = useTranslation();
  return (location: string) => cityOf(location, (english) => placeName("cities", english, i18n));
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title} className="glass rounded-2xl bg-chrome p-5 backdrop-blur">
      <h2 className="text-base font-semibold">{title}</h2>
      <div className="mt-3">{children}</div>
    </section>
  );
}

function TotalCard({ name, label, bytes, rate, upsideDown }: { name: string; label: string; bytes: number; rate: number | undefined; upsideDown?: boolean }) {
  const { t } = useTranslation("statistics");
  return (
    <div data-total={name} className="flex flex-1 items-center gap-4 rounded-xl border border-line bg-app/40 p-4">
      <span className="flex size-10 items-center justify-center rounded-xl bg-primary-500/15 text-primary-500">
        <Icon name="download" size={20} className={upsideDown ? "rotate-180" : undefined} />
      </span>
      <div>
        <div data-total-bytes className="text-2xl font-bold text-primary-500 tabular-nums">
          {byteText(bytes)}
        </div>
        <div className="text-sm text-faint">{label}</div>
        {rate !== undefined && (
          <div data-total-rate className="text-xs text-faint tabular-nums">
            {t("perSecond", { value: byteText(rate) })}
          </div>
        )}
      </div>
    </div>
  );
}

function RealTime({ polled }: { polled: ReturnType<typeof usePolledStatistics> }) {
  const { t } = useTranslation("statistics");
  const duration = useDuration();
  const city = useCity();
  const session = polled.record?.session;
  if (!session) return <p className="text-sm text-faint">{t("notConnected")}</p>;
  const rates = polled.rates;
  const tunnels = session.tunnels ?? [];
  const rateText = (counts: Counts | undefined, key: keyof Counts) =>
    counts && (
      <span data-rate className="ml-1 text-[10px] text-faint">
        {t("perSecond", { value: byteText(counts[key]) })}
      </span>
    );
  return (
    <>
      <p data-session-line className="text-sm">
        {session.locations.map(city).join(" + ")} · {t("connectedFor", { duration: duration(polled.now / 1000 - session.started_at) })}
      </p>
      <div className="mt-3 flex flex-col gap-3 sm:flex-row">
        <TotalCard name="rx" label={t("totalDownloaded")} bytes={session.rx_bytes} rate={rates?.total.rx} />
        <TotalCard name="tx" label={t("totalUploaded")} bytes={session.tx_bytes} rate={rates?.total.tx} upsideDown />
      </div>
      {tunnels.length > 1 && (
        <div data-by-location className="mt-4">
          <h3 className="text-sm font-semibold">{t("byLocation")}</h3>
          <ul className="mt-2 flex flex-col gap-2">
            {tunnels.map((tunnel) => (
              <li key={tunnel.location} data-tunnel={tunnel.location} className="flex items-center gap-3 text-sm">
                {findLocation(tunnel.location) && <Flag location={tunnel.location} size={20} width={28} shape="rect" />}
                <span className="flex-1 font-medium">{city(tunnel.location)}</span>
                <span className="font-mono text-xs">
                  ↓ {byteText(tunnel.rx_bytes)}
                  {rateText(rates?.tunnels[tunnel.location], "rx")}
                </span>
                <span className="font-mono text-xs">
                  ↑ {byteText(tunnel.tx_bytes)}
                  {rateText(rates?.tunnels[tunnel.location], "tx")}
                </span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </>
  );
}

// Details of the split-tunnelled apps by lower-cased path, asked again when the set of paths changes.
function useAppDetails(paths: string[]): Map<string, AppEntry> {
  const [details, setDetails] = useState(() => new Map<string, AppEntry>());
  // Keyed by the set of paths, whatever their order.
  const key = [...paths].sort().join("\n");
  useEffect(() => {
    if (key === "") return;
    let live = true;
    vpn.appDetails(key.split("\n")).then(
      (entries) => {
        if (!live || !Array.isArray(entries)) return;
        setDetails((current) => {
          const next = new Map(current);
          for (const entry of entries) next.set(entry.path.toLowerCase(), entry);
          return next;
        });
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [key]);
  return details;
}

function AppsGo({ split, info }: { split: SplitTunnel; info: ConnectionInfo | null }) {
  const { t } = useTranslation(["statistics", "splittunnel"]);
  const city = useCity();
  const details = useAppDetails(splitAppPaths(split));
  const where = whereAppsGo(split, info);
  if ("note" in where) return <p data-apps-note className="text-sm text-faint">{t(where.note)}</p>;
  const target = (row: AppRow) => {
    switch (row.target.kind) {
      case "vpn":
        return t("vpn");
      case "internet":
        return t("normalInternet");
      case "location":
        return city(row.target.location);
    }
  };
  return (
    <ul data-apps-rows className="flex flex-col divide-y divide-line">
      {where.rows.map((row, index) => {
        const state = row.target.kind === "location" ? info?.locations.find((entry) => entry.location === (row.target as { location: string }).location)?.state : undefined;
        return (
          <li key={index} data-apps-row={row.target.kind === "location" ? row.target.location : row.target.kind} className="flex items-center gap-3 py-2 text-sm">
            <div className="flex min-w-0 flex-1 flex-wrap gap-3">
              {row.apps === "others" ? (
                <span data-app="others">{t("otherApps")}</span>
              ) : (
                row.apps.map((path) => {
                  const entry = details.get(path.toLowerCase());
                  return (
                    <span key={path} data-app={path} title={path} className="flex items-center gap-1.5">
                      {entry?.icon ? <img src={entry.icon} alt="" className="size-5" /> : <span aria-hidden="true" className="size-5 rounded bg-line" />}
                      {entry?.name ?? nameFromPath(path)}
                    </span>
                  );
                })
              )}
            </div>
            <span data-target className="flex shrink-0 items-center gap-2 font-semibold text-primary-500">
              → {target(row)}
              {state && <StateChip state={state} />}
            </span>
          </li>
        );
      })}
    </ul>
  );
}

function History({ entries }: { entries: HistoryEntry[] }) {
  const { t, i18n } = useTranslation("statistics");
  const duration = useDuration();
  const city = useCity();
  if (entries.length === 0) {
    return (
      <div data-history-empty className="rounded-xl border border-dashed border-line p-6 text-center">
        <p className="font-semibold">{t("noConnectionsYet")}</p>
        <p className="text-sm text-faint">{t("connectToStartTracking")}</p>
      </div>
    );
  }
  const when = new Intl.DateTimeFormat(i18n.language, { dateStyle: "medium", timeStyle: "short" });
  return (
    <>
      <ul data-history className="flex flex-col divide-y divide-line">
        {entries.map((entry, index) => (
          <li key={index} data-history-entry className="flex items-center gap-3 py-2">
            <span className="flex w-16 shrink-0">
              {entry.locations
                .filter((location) => findLocation(location))
                .map((location, at) => (
                  <span key={location} data-history-flag={location} className={at > 0 ? "-ml-3" : ""}>
                    <Flag location={location} size={24} />
                  </span>
                ))}
            </span>
            <div className="min-w-0 flex-1">
              <div data-history-places className="text-sm font-medium">
                {entry.locations.map(city).join(" + ")}
              </div>
              <div data-history-when className="text-xs text-faint">
                {when.format(new Date(entry.started_at * 1000))} · {duration(entry.ended_at - entry.started_at)}
              </div>
            </div>
            <div className="text-right font-mono text-xs">
              <div>
                ↓ {byteText(entry.rx_bytes)} {t("down")}
              </div>
              <div>
                ↑ {byteText(entry.tx_bytes)} {t("up")}
              </div>
            </div>
          </li>
        ))}
      </ul>
      <p className="mt-3 text-xs text-faint">{t("historyNote")}</p>
    </>
  );
}

// The "Statistics" page: live traffic, where the apps go, and past connections.
export function StatisticsScreen({ model }: { model: VpnServiceModel }) {
  const { t } = useTranslation("statistics");
  const polled = usePolledStatistics();
  const split = model.settings?.split_tunnel;
  const info = model.state?.type === "connected" ? model.state.info : null;
  return (
    <div data-statistics className="relative mx-auto flex h-full max-w-[72rem] flex-col gap-4 overflow-y-auto px-6 py-8">
      <div>
        <h1 className="text-2xl font-semibold">{t("title")}</h1>
        <p className="text-sm text-faint">{t("description")}</p>
      </div>
      {polled.failure !== null && (
        <p role="alert" data-statistics-failure className="rounded-xl border border-red-500/40 bg-red-500/10 p-3 text-sm text-red-600 dark:text-red-400">
          {polled.failure}
        </p>
      )}
      <Section title={t("realtimeStatistics")}>
        <RealTime polled={polled} />
      </Section>
      {split && (
        <Section title={t("whereAppsGo")}>
          <AppsGo split={split} info={info} />
        </Section>
      )}
      <Section title={t("connectionHistory")}>
        <History entries={polled.record?.history ?? []} />
      </Section>
    </div>
  );
}
