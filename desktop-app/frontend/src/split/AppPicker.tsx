import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";
import { vpn, type AppEntry } from "../shared/bridge/commands";
import { Icon } from "../shared/icons/Icon";
import { AppIcon } from "./AppIcon";
import { lastPart, listedWithoutCase } from "./record";

// The modal list of installed apps with a search and a file chooser; `pick` gets the chosen
// app's details, `close` is called when the user leaves without one.
export function AppPicker({ apps, pick, close }: { apps: readonly string[]; pick: (entry: AppEntry) => void; close: () => void }) {
  const { t } = useTranslation("splittunnel");
  const [installed, setInstalled] = useState<AppEntry[] | null>(null);
  const [search, setSearch] = useState("");
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    vpn.installedApps().then(
      (entries) => live.current && setInstalled(Array.isArray(entries) ? entries : []),
      () => live.current && setInstalled([]),
    );
    return () => {
      live.current = false;
    };
  }, []);

  const browse = async () => {
    let path: string | null = null;
    try {
      path = await vpn.pickApp(t("pickTitle"));
    } catch {
      return;
    }
    if (!path || !live.current) return;
    let entry: AppEntry | undefined;
    try {
      entry = (await vpn.appDetails([path]))?.[0];
    } catch {
      entry = undefined;
    }
    if (live.current) pick(entry ?? { name: lastPart(path), path, icon: null });
  };

  const needle = search.trim().toLowerCase();
  const shown = (installed ?? []).filter((entry) => entry.name.toLowerCase().includes(needle) || entry.path.toLowerCase().includes(needle));
  // On the page's body: a blurred card around it would confine a fixed overlay to the card.
  return createPortal(
    <div data-app-picker className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-6" onClick={close}>
      <div
        role="dialog"
        aria-label={t("selectApplication")}
        className="flex max-h-[80vh] w-full max-w-[36rem] flex-col gap-3 rounded-2xl border border-line bg-menu p-5 shadow-xl"
        onClick={(event) => event.stopPropagation()}
      >
        <div className="flex items-start gap-3">
          <div className="min-w-0 flex-1">
            <h2 className="text-lg font-semibold">{t("selectApplication")}</h2>
            <p className="text-sm text-faint">{t("chooseFromInstalled")}</p>
          </div>
          <button type="button" aria-label={t("cancel")} onClick={close} className="qv-press rounded-lg p-1 text-faint hover:bg-hover">
            <Icon name="x" />
          </button>
        </div>
        <label className="flex items-center gap-2 rounded-lg border border-line bg-field px-3 py-2">
          <Icon name="magnifier" className="text-faint" />
          <input autoFocus value={search} onChange={(event) => setSearch(event.target.value)} placeholder={t("searchPlaceholder")} className="min-w-0 flex-1 bg-transparent text-sm outline-none" />
        </label>
        <div data-installed className="min-h-24 flex-1 overflow-y-auto">
          {installed === null ? (
            <p className="py-6 text-center text-sm text-faint">{t("loadingInstalledApps")}</p>
          ) : shown.length === 0 ? (
            <div className="py-6 text-center">
              <p className="text-sm font-semibold">{t("noApplicationsFound")}</p>
              <p className="text-xs text-faint">{t("tryDifferentSearch")}</p>
            </div>
          ) : (
            shown.map((entry) => {
              const added = listedWithoutCase(apps, entry.path);
              return (
                <button
                  key={entry.path}
                  type="button"
                  data-installed-app={entry.path}
                  disabled={added}
                  onClick={() => pick(entry)}
                  className="flex w-full items-center gap-3 rounded-lg px-2 py-2 text-left hover:bg-hover disabled:opacity-50"
                >
                  <AppIcon icon={entry.icon} />
                  <span className="min-w-0 flex-1">
                    <span className="block truncate text-sm font-semibold">{entry.name}</span>
                    <span className="block truncate text-xs text-faint">{entry.path}</span>
                  </span>
                  {added && <span className="text-xs font-semibold text-primary-500">{t("added")}</span>}
                </button>
              );
            })
          )}
        </div>
        <div className="flex justify-between gap-2">
          <button type="button" onClick={() => void browse()} className="qv-press rounded-lg border border-primary-500 px-3 py-1.5 text-sm font-semibold text-primary-500">
            {t("browse")}
          </button>
          <button type="button" onClick={close} className="qv-press rounded-lg border border-line px-3 py-1.5 text-sm font-semibold">
            {t("cancel")}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
