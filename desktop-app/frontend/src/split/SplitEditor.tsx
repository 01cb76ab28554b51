import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { vpn, type AppEntry } from "../shared/bridge/commands";
import type { SplitTunnel } from "../shared/bridge/readers";
import { Icon } from "../shared/icons/Icon";
import { ErrorBox, IconTile } from "../settings/parts";
import { Switch } from "../settings/Switch";
import { useChange } from "../settings/useChange";
import type { VpnServiceModel } from "../vpn/serviceModel";
import { AppIcon } from "./AppIcon";
import { AppPicker } from "./AppPicker";
import { cleanAddress, cleanDomain } from "./clean";
import { allAppPaths, lastPart, listedWithoutCase, workingRecord } from "./record";
import { RuleList } from "./RuleList";
import { useAppDetails, type DetailsCache } from "./useAppDetails";

// The two rule lists: the record's field, their texts in `system`, their symbol and cleaning.
const ruleLists = [
  { name: "domains", heading: "domainRules", placeholder: "domainPlaceholder", invalid: "invalidDomain", symbol: "globe", clean: cleanDomain },
  { name: "ip_ranges", heading: "cidrRules", placeholder: "cidrPlaceholder", invalid: "invalidCidr", symbol: "network", clean: cleanAddress },
] as const;

function StatusLine({ model }: { model: VpnServiceModel }) {
  const { t } = useTranslation("splittunnel");
  if (model.state?.type !== "connected") return null;
  const split = model.state.info.split;
  if (split.type === "active") return <p data-split-status="active" className="text-sm text-green-600 dark:text-green-400">{t("statusActive")}</p>;
  if (split.type === "failed") return <p data-split-status="failed" className="text-sm text-red-600 dark:text-red-400">{t("statusFailed", { message: split.message })}</p>;
  return null;
}

function AppLine({ path, cache, busy, remove }: { path: string; cache: DetailsCache; busy: boolean; remove: () => void }) {
  const { t } = useTranslation("splittunnel");
  const details = cache.get(path.toLowerCase());
  return (
    <div data-app={path} className="flex items-center gap-3 rounded-lg border border-line px-3 py-2">
      <AppIcon icon={details?.icon} />
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm font-semibold">{details?.name || lastPart(path)}</div>
        <div title={path} className="truncate text-xs text-faint">
          {path}
        </div>
      </div>
      <button type="button" aria-label={t("remove")} title={t("remove")} disabled={busy} onClick={remove} className="qv-press rounded p-1 text-faint hover:bg-hover disabled:opacity-50">
        <Icon name="x" />
      </button>
    </div>
  );
}

// The split-tunnelling editor: one exclusion list of apps, domains and address ranges, each
// change saved at once as the whole record.
export function SplitEditor({ model }: { model: VpnServiceModel }) {
  const { t } = useTranslation("splittunnel");
  const stored = model.settings?.split_tunnel ?? null;
  const record = stored ? workingRecord(stored) : null;
  const change = useChange();
  const [picking, setPicking] = useState(false);
  const { cache, merge } = useAppDetails(allAppPaths(stored));

  // A browse result can come after a newer record: saves start from the newest one.
  const latest = useRef(record);
  latest.current = record;

  const save = (changes: Partial<SplitTunnel>) => {
    const from = latest.current;
    if (from) void change.run(() => vpn.setSplitTunnel({ ...from, ...changes }));
  };
  const pick = (entry: AppEntry) => {
    setPicking(false);
    merge([entry]);
    const apps = latest.current?.apps ?? [];
    if (!listedWithoutCase(apps, entry.path)) save({ apps: [...apps, entry.path] });
  };

  const busy = change.busy;
  return (
    <div data-split-editor className="flex flex-col gap-4 rounded-2xl border border-line bg-chrome p-5 backdrop-blur">
      <div className="flex items-center gap-3">
        <IconTile icon="branch" />
        <div className="min-w-0 flex-1">
          <h2 className="text-base font-semibold">{t("title")}</h2>
          <p className="text-xs text-faint">{t("system:macSplitDescription")}</p>
        </div>
        <Switch on={record?.enabled ?? false} label={t("title")} disabled={!record || busy} onChange={(enabled) => save({ enabled })} />
      </div>
      {record?.enabled && (
        <div className="flex flex-col gap-5 pl-12">
          {/* One line kept for the status: the fields below stay in place when it comes or goes. */}
          <div className="min-h-5">
            <StatusLine model={model} />
          </div>
          <div data-app-list className="flex flex-col gap-2">
            <div className="flex items-center gap-2">
              <h3 className="flex-1 text-sm font-semibold">
                {t("selectedApplications")} ({record.apps.length})
              </h3>
              <button type="button" disabled={busy} onClick={() => setPicking(true)} className="qv-press flex items-center gap-1 rounded-lg bg-primary-500 px-3 py-1.5 text-sm font-semibold text-white disabled:opacity-50">
                <Icon name="plus" />
                {t("addApplication")}
              </button>
            </div>
            {record.apps.length === 0 ? (
              <p data-no-apps className="rounded-lg border border-dashed border-line px-3 py-4 text-center text-sm text-faint">
                {t("noApps")}
              </p>
            ) : (
              record.apps.map((path, index) => (
                <AppLine key={`${index}:${path}`} path={path} cache={cache} busy={busy} remove={() => save({ apps: record.apps.filter((other) => other !== path) })} />
              ))
            )}
          </div>
          {ruleLists.map((list) => (
            <RuleList
              key={list.name}
              name={list.name}
              heading={t(`system:${list.heading}`)}
              placeholder={t(`system:${list.placeholder}`)}
              invalidText={t(`system:${list.invalid}`)}
              symbol={list.symbol}
              rules={record[list.name] ?? []}
              clean={list.clean}
              busy={busy}
              save={(rules) => save({ [list.name]: rules })}
            />
          ))}
          <div data-split-notes className="flex flex-col gap-1 text-xs text-faint">
            <p>{t("system:macProxyNote")}</p>
            <p>{t("appliesAtOnce")}</p>
            <p>{t("dnsNote")}</p>
          </div>
        </div>
      )}
      {/* Under the lists, so a failed save moves none of their fields. */}
      <ErrorBox text={change.error} />
      {picking && record && <AppPicker apps={record.apps} pick={pick} close={() => setPicking(false)} />}
    </div>
  );
}
