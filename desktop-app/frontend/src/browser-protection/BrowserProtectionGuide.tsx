import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { app } from "../shared/bridge/commands";
import { errorText } from "../shared/bridge/readers";
import { ExtensionsPageDrawing, PasswordPromptDrawing } from "../setup/Drawing";
import { Spinner } from "../signin/parts";
import { isReady, browserProtectionCommands, type BrowserProtectionState, type SetBrowserProtectionState } from "./state";

export const watchEveryMs = 3000;

// Asks for the state `watchEveryMs` after it starts and then after each check has settled,
// handing every answer on, while `watching`; failures are ignored. An answer that arrives after
// the watch stopped is dropped.
function useWatch(watching: boolean, setState: SetBrowserProtectionState): void {
  useEffect(() => {
    if (!watching) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout>;
    const check = () => {
      browserProtectionCommands
        .state()
        .then(
          (answer) => live && setState(answer),
          () => {},
        )
        .finally(() => {
          if (live) timer = setTimeout(check, watchEveryMs);
        });
    };
    timer = setTimeout(check, watchEveryMs);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [watching, setState]);
}

interface StepProps {
  number: number;
  title: string;
  done: boolean;
  line?: string;
  action?: ReactNode;
  bullets?: string[];
  drawing?: ReactNode;
}

function Step({ number, title, done, line, action, bullets, drawing }: StepProps) {
  const { t } = useTranslation("system");
  if (done) {
    return (
      <li data-guide-step={number} data-done="true" className="flex items-center gap-3">
        <span role="img" aria-label={t("safariGuide.doneLabel")} className="flex size-6 shrink-0 items-center justify-center rounded-full bg-green-500 text-xs font-bold text-white">
          ✓
        </span>
        <span className="text-sm text-faint">{title}</span>
      </li>
    );
  }
  return (
    <li data-guide-step={number} data-done="false" className="flex gap-3">
      <span className="flex size-6 shrink-0 items-center justify-center rounded-full bg-amber-500/20 text-xs font-bold text-amber-700 dark:text-amber-300">{number}</span>
      <div className="min-w-0 flex-1">
        <div className="flex items-start gap-3">
          <div className="min-w-0 flex-1">
            <div className="text-sm font-semibold">{title}</div>
            <div data-step-line className="text-xs text-fg-soft">
              {line}
            </div>
          </div>
          {action}
        </div>
        <div className="mt-2 flex flex-col gap-3 sm:flex-row sm:items-start">
          {bullets && (
            <ul data-step-bullets className="min-w-0 flex-1 list-disc pl-5 text-xs">
              {bullets.map((bullet) => (
                <li key={bullet}>{bullet}</li>
              ))}
            </ul>
          )}
          {drawing}
        </div>
      </div>
    </li>
  );
}

export interface BrowserProtectionGuideProps {
  state: BrowserProtectionState;
  setState: SetBrowserProtectionState;
  close: () => void;
}

// "Set up browser protection": three steps that tick themselves while the guide watches the state.
export function BrowserProtectionGuide({ state, setState, close }: BrowserProtectionGuideProps) {
  const { t } = useTranslation("system");
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const ready = isReady(state);
  useWatch(!ready, setState);

  const failed = (error: unknown) => setFailure(t("macSetup.actionFailed", { reason: errorText(error) }));
  const enable = () => {
    setFailure(null);
    setBusy(true);
    browserProtectionCommands
      .enable()
      .then(setState, failed)
      .finally(() => setBusy(false));
  };
  const open = (command: () => Promise<unknown>) => () => {
    setFailure(null);
    command().catch(failed);
  };

  const filled = "qv-press shrink-0 rounded-lg bg-primary-500 px-3 py-1.5 text-sm font-semibold text-white disabled:opacity-60";
  const busyButton = (label: string) => (
    <button type="button" className={filled} disabled={busy} aria-label={label} onClick={enable}>
      {busy ? <Spinner size={14} /> : label}
    </button>
  );
  const plainButton = (label: string, command: () => Promise<unknown>) => (
    <button type="button" className={filled} onClick={open(command)}>
      {label}
    </button>
  );

  const approvalNeeded = state.systemExtension !== "none";
  const alert = failure ?? (state.problem && !ready ? t("safariGuide.problem", { reason: state.problem }) : null);
  return (
    <section aria-label={t("safariGuide.title")} data-browser-protection-guide className="rounded-2xl border border-amber-500/50 bg-amber-50 p-4 text-fg dark:bg-amber-950">
      <div className="flex items-start gap-3">
        <div className="min-w-0 flex-1">
          <h3 className="text-base font-semibold">{t("safariGuide.title")}</h3>
          {!state.missingFromApp && <p className="mt-1 text-sm text-fg-soft">{t(ready ? "safariGuide.ready" : "safariGuide.line")}</p>}
        </div>
        <button type="button" data-guide-close className="qv-press rounded-lg border border-line px-2 py-1 text-xs font-semibold" onClick={close}>
          {t(ready ? "safariGuide.done" : "safariGuide.later")}
        </button>
      </div>
      {state.missingFromApp ? (
        <p role="alert" data-missing-from-app className="mt-3 text-sm">
          {t("safariGuide.missingFromApp")}
        </p>
      ) : (
        <ol className="mt-3 flex flex-col gap-4">
          <Step
            number={1}
            title={t("safariGuide.extensionTitle")}
            done={state.systemExtension === "allowed"}
            line={t(approvalNeeded ? "safariGuide.extensionLine" : "safariGuide.extensionNone")}
            action={approvalNeeded ? plainButton(t("macSetup.askAgain"), app.browserProtectionOpenApproval) : busyButton(t("safariGuide.setUp"))}
            bullets={approvalNeeded ? [t("macSetup.promptStep"), t("macSetup.passwordStep"), t("macSetup.closedStep"), t("safariGuide.backStep")] : undefined}
            drawing={<PasswordPromptDrawing width={190} />}
          />
          <Step
            number={2}
            title={t("safariGuide.configTitle")}
            done={state.configured}
            line={t("safariGuide.configLine")}
            action={busyButton(t("safariGuide.askAgain"))}
          />
          <Step
            number={3}
            title={t("safariGuide.safariTitle")}
            done={state.safariExtension}
            line={t("safariGuide.safariLine")}
            action={plainButton(t("browserProtection.openBrowser"), app.browserProtectionOpenBrowser)}
            bullets={[t("safariGuide.safariStep1"), t("safariGuide.safariStep2"), t("safariGuide.safariStep3"), t("safariGuide.safariStep4")]}
            drawing={<ExtensionsPageDrawing width={190} />}
          />
        </ol>
      )}
      {alert !== null && (
        <p role="alert" data-guide-alert className="mt-3 text-sm text-red-600 dark:text-red-400">
          {alert}
        </p>
      )}
      {!ready && !state.missingFromApp && (
        <p data-watching className="mt-3 flex items-center gap-2 text-sm text-faint">
          <span className="size-2 animate-pulse rounded-full bg-amber-500" />
          {t("safariGuide.watching")}
        </p>
      )}
    </section>
  );
}
