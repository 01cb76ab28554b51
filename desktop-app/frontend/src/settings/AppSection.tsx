import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { app } from "../shared/bridge/commands";
import { errorText } from "../shared/bridge/readers";
import { LanguagePicker } from "../shared/i18n/LanguagePicker";
import { Row, Section } from "./parts";
import { Switch } from "./Switch";
import type { ChangeRunner } from "./useChange";

interface UpdaterInfo {
  available: boolean;
  build?: string;
}

// What the App section asks when the page opens: launch at login, the version, the updater.
export function useAppFacts(change: ChangeRunner) {
  const [launch, setLaunch] = useState<boolean | null>(null);
  const [version, setVersion] = useState("");
  const [updater, setUpdater] = useState<UpdaterInfo | null>(null);
  const { setError } = change;
  useEffect(() => {
    let live = true;
    app.autostartEnabled().then(
      (enabled) => live && setLaunch(enabled),
      (failure) => live && setError(errorText(failure)),
    );
    app.appVersion().then((text) => live && setVersion(text), () => {});
    app.updaterInfo().then((info) => live && setUpdater(info), () => {});
    return () => {
      live = false;
    };
  }, [setError]);
  return { launch, setLaunch, version, updater };
}

// The App section: open at login, language, application update.
export type AppFacts = ReturnType<typeof useAppFacts>;

export function AppSection({ change, facts }: { change: ChangeRunner; facts: AppFacts }) {
  const { t } = useTranslation("settings");
  const { launch, setLaunch, version, updater } = facts;
  const versionText = updater?.build ? `${version} (${updater.build})` : version;
  const flipLaunch = (enabled: boolean) => void change.run(() => app.setAutostart(enabled), setLaunch);
  return (
    <Section title={t("appGroup")}>
      <Row
        name="openAtLogin"
        icon="power"
        title={t("system:launchAtLogin")}
        description={t("system:launchAtLoginDesc")}
        control={<Switch on={launch ?? false} label={t("system:launchAtLogin")} disabled={launch === null || change.busy} onChange={flipLaunch} />}
      />
      <Row name="language" icon="globe" title={t("language")} description={t("languageDescription")} control={<LanguagePicker variant="plain" />} />
      <Row
        name="update"
        icon="download"
        title={t("updateCheck.title")}
        description={
          <>
            <span data-version>{t("updateCheck.version", { version: versionText })}</span>
            {updater && !updater.available && (
              <span data-update-unavailable className="block">
                {t("updateCheck.unavailable")}
              </span>
            )}
          </>
        }
        control={
          <button
            type="button"
            disabled={!updater?.available}
            onClick={() => void app.updaterCheck().catch(() => {})}
            className="qv-press shrink-0 rounded-lg border border-primary-500 px-3 py-1.5 text-sm font-semibold text-primary-500 disabled:opacity-50"
          >
            {t("updateCheck.button")}
          </button>
        }
      />
    </Section>
  );
}
