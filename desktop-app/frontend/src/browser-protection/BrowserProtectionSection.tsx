import { useState } from "react";
import { useTranslation } from "react-i18next";
import { app } from "../shared/bridge/commands";
import { Icon } from "../shared/icons/Icon";
import { AttentionDot } from "../setup/SystemSetup";
import { Spinner } from "../signin/parts";
import { BrowserProtectionGuide } from "./BrowserProtectionGuide";
import { isReady, logBrowserProtectionFailure, needsAttention, browserProtectionCommands, type BrowserProtectionState, type SetBrowserProtectionState } from "./state";

function RowIcon({ name }: { name: "shield" | "globe" }) {
  return (
    <span className="flex size-9 shrink-0 items-center justify-center rounded-xl bg-primary-500/15 text-primary-500">
      <Icon name={name} size={18} />
    </span>
  );
}

// The settings screen's "Browser Protection" section: the protection's row with its control, the
// guide between the rows while open, and the browser extension's row. Nothing before the first state.
export function BrowserProtectionSection({ state, setState }: { state: BrowserProtectionState | null; setState: SetBrowserProtectionState }) {
  const { t } = useTranslation("system");
  const [busy, setBusy] = useState(false);
  const [guideOpen, setGuideOpen] = useState(false);
  if (!state) return null;

  const heading = (
    <h2 className="text-base font-semibold" data-browser-protection-heading>
      {t("browserProtection.section")}
    </h2>
  );
  if (!state.supported) {
    return (
      <section aria-label={t("browserProtection.section")} data-browser-protection-section="unsupported" className="glass rounded-2xl bg-chrome p-4 backdrop-blur">
        {heading}
        <div className="mt-3 flex items-center gap-3">
          <RowIcon name="globe" />
          <div>
            <div className="text-sm font-semibold">{t("browserProtection.section")}</div>
            <div className="text-xs text-faint">{t("browserProtection.unsupported")}</div>
          </div>
        </div>
      </section>
    );
  }

  const running = state.proxy === "running";
  const enable = () => {
    setBusy(true);
    browserProtectionCommands
      .enable()
      .then(
        (answer) => {
          setState(answer);
          if (!isReady(answer)) setGuideOpen(true);
        },
        (error) => {
          logBrowserProtectionFailure(error);
          setGuideOpen(true);
        },
      )
      .finally(() => setBusy(false));
  };
  const turnOff = () => {
    setBusy(true);
    browserProtectionCommands
      .disable()
      .then(setState, logBrowserProtectionFailure)
      .finally(() => setBusy(false));
  };

  const description = !running && state.awaitingApproval ? "browserProtection.proxyApproval" : !running && state.lastAttemptFailed ? "browserProtection.proxyFailed" : "browserProtection.proxyDescription";
  const filled = "qv-press shrink-0 rounded-lg bg-primary-500 px-3 py-1.5 text-sm font-semibold text-white";
  let control;
  if (busy || state.proxy === "starting") {
    control = <Spinner size={20} className="text-primary-500" />;
  } else if (running) {
    control = (
      <span className="flex shrink-0 items-center gap-3">
        <span data-browser-protection-on className="text-sm font-semibold text-green-600 dark:text-green-400">
          ✓ {t("browserProtection.on")}
        </span>
        <button type="button" className="qv-press rounded-lg border border-line px-3 py-1.5 text-sm font-semibold" onClick={turnOff}>
          {t("browserProtection.turnOff")}
        </button>
      </span>
    );
  } else if (state.awaitingApproval) {
    control = (
      <button type="button" className={filled} onClick={() => setGuideOpen(true)}>
        {t("safariGuide.setUp")}
      </button>
    );
  } else {
    control = (
      <button type="button" className={filled} onClick={enable}>
        {t(state.lastAttemptFailed || state.proxy === "stopped" ? "browserProtection.tryAgain" : "browserProtection.enable")}
      </button>
    );
  }

  return (
    <section aria-label={t("browserProtection.section")} data-browser-protection-section="supported" className="glass rounded-2xl bg-chrome p-4 backdrop-blur">
      {heading}
      <div data-browser-protection-row="proxy" className="mt-3 flex items-center gap-3">
        <RowIcon name="shield" />
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2 text-sm font-semibold">
            {t("browserProtection.proxy")}
            {needsAttention(state) && <AttentionDot />}
          </div>
          <div data-row-line className="text-xs text-faint">
            {t(description)}
          </div>
        </div>
        {control}
      </div>
      {guideOpen && (
        <div className="mt-3">
          <BrowserProtectionGuide state={state} setState={setState} close={() => setGuideOpen(false)} />
        </div>
      )}
      <div data-browser-protection-row="extension" className="mt-3 flex items-center gap-3 border-t border-line pt-3">
        <RowIcon name="globe" />
        <div className="min-w-0 flex-1">
          <div className="text-sm font-semibold">{t("browserProtection.extension")}</div>
          <div data-row-line className="text-xs text-faint">
            {state.safariExtension ? `✓ ${t("safariGuide.safariOn")}` : t("browserProtection.extensionDescription")}
          </div>
        </div>
        <button type="button" className={filled} onClick={() => void app.browserProtectionOpenBrowser().catch(logBrowserProtectionFailure)}>
          {t("browserProtection.openBrowser")}
        </button>
      </div>
    </section>
  );
}
