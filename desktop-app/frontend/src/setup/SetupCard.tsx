import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { vpn } from "../shared/bridge/commands";
import { errorText } from "../shared/bridge/readers";
import type { SetupStep } from "../shared/bridge/types";
import { PasswordPromptDrawing } from "./Drawing";

export const startingDelayMs = 5000;
export const highlightMs = 1600;

export interface SetupCardProps {
  step: SetupStep;
  onConnect: () => void;
  connectLabel?: string;
  // Raised by each press of a connect button that the step blocks.
  attention?: number;
}

function Steps({ keys }: { keys: string[] }) {
  const { t } = useTranslation("system");
  return (
    <ol data-setup-steps className="flex list-decimal flex-col gap-1 pl-5 text-sm">
      {keys.map((key) => (
        <li key={key}>{t(`macSetup.${key}`)}</li>
      ))}
    </ol>
  );
}

// The card that walks the user through one pending set-up step.
export function SetupCard({ step, onConnect, connectLabel, attention = 0 }: SetupCardProps) {
  const { t } = useTranslation("system");
  // A failure belongs to the step kind it happened in: a change of kind drops it for good, and
  // an action that fails after the kind changed shows nothing.
  const [failed, setFailed] = useState<{ kind: string; text: string } | null>(null);
  const [shownKind, setShownKind] = useState(step.kind);
  if (shownKind !== step.kind) {
    setShownKind(step.kind);
    setFailed(null);
  }
  const failure = failed?.kind === step.kind ? failed.text : null;
  const [startedLong, setStartedLong] = useState(false);
  const [highlight, setHighlight] = useState(false);

  useEffect(() => {
    setStartedLong(false);
    if (step.kind !== "starting") return;
    const timer = setTimeout(() => setStartedLong(true), startingDelayMs);
    return () => clearTimeout(timer);
  }, [step.kind]);

  useEffect(() => {
    if (attention === 0) return;
    setHighlight(true);
    const timer = setTimeout(() => setHighlight(false), highlightMs);
    return () => clearTimeout(timer);
  }, [attention]);

  const run = (command: () => Promise<unknown>) => {
    const kind = step.kind;
    setFailed(null);
    command().catch((error) => setFailed({ kind, text: errorText(error) }));
  };

  if (step.kind === "starting") {
    if (!startedLong && attention === 0) return null;
    return (
      <p data-setup-card="starting" role="status" className="text-center text-sm text-faint">
        {t("macSetup.starting")}
      </p>
    );
  }

  const primary = "qv-press rounded-lg bg-primary-500 px-3 py-1.5 text-sm font-semibold text-white";

  let title = "";
  let line = "";
  let detail: string | null = null;
  let buttons: React.ReactNode = null;
  let steps: string[] | null = null;
  let drawing: React.ReactNode = null;
  let waiting = false;
  switch (step.kind) {
    case "approval":
      // Either pane: here the system's password prompt asks, and asking again brings it back.
      title = t("macSetup.approvalTitle");
      line = t("macSetup.approvalLine");
      buttons = (
        <button type="button" className={primary} onClick={() => run(vpn.macExtensionSettings)}>
          {t("macSetup.askAgain")}
        </button>
      );
      steps = ["promptStep", "passwordStep", "closedStep", "backStep"];
      drawing = <PasswordPromptDrawing />;
      waiting = true;
      break;
    case "vpn_permission":
      title = t("macSetup.vpnTitle");
      line = t("macSetup.vpnLine");
      buttons = (
        <button type="button" className={primary} onClick={onConnect}>
          {connectLabel ?? t("macSetup.tryAgain")}
        </button>
      );
      steps = ["vpnStep1", "vpnStep2", "vpnStep3", "vpnStep4"];
      break;
    case "restart":
      title = t("macSetup.restartTitle");
      line = t("macSetup.restartLine");
      break;
    case "move":
      title = t("macSetup.moveTitle");
      line = t("macSetup.moveLine");
      break;
    case "failed":
      title = t("macSetup.failedTitle");
      line = t("macSetup.failedLine");
      detail = step.detail;
      buttons = (
        <button type="button" className={primary} onClick={() => run(vpn.macExtensionRetry)}>
          {t("macSetup.tryAgain")}
        </button>
      );
      break;
  }

  return (
    <section
      aria-label={title}
      data-setup-card={step.kind}
      data-highlight={highlight}
      className={`w-full rounded-2xl border border-amber-500/50 bg-amber-50 p-4 text-fg transition-shadow dark:bg-amber-950 ${
        highlight ? "ring-4 ring-amber-400" : ""
      }`}
    >
      <div className="flex items-start gap-3">
        <svg width="28" height="28" viewBox="0 0 24 24" aria-hidden="true" className="shrink-0 text-amber-500">
          <path d="M12 3 4 6v6c0 4.5 3.4 8.2 8 9 4.6-.8 8-4.5 8-9V6l-8-3Z" fill="currentColor" />
          <path d="M12 8v5M12 16h.01" stroke="#fff" strokeWidth="2" strokeLinecap="round" />
        </svg>
        <div className="min-w-0 flex-1">
          <h2 className="text-base font-semibold">{title}</h2>
          <p className="mt-1 text-sm text-fg-soft">{line}</p>
          {detail !== null && <p className="mt-1 text-xs break-words text-faint">{detail}</p>}
          {buttons && <div className="mt-3 flex flex-wrap gap-2">{buttons}</div>}
          {failure !== null && (
            <p role="alert" className="mt-2 text-sm text-red-600 dark:text-red-400">
              {t("macSetup.actionFailed", { reason: failure })}
            </p>
          )}
          {steps && (
            <div className="mt-3 flex flex-col gap-3 sm:flex-row sm:items-start">
              <div className="min-w-0 flex-1">
                <Steps keys={steps} />
              </div>
              {drawing}
            </div>
          )}
          {waiting && (
            <p className="mt-3 flex items-center gap-2 text-sm text-faint">
              <span className="size-2 animate-pulse rounded-full bg-amber-500" />
              {t("macSetup.waiting")}
            </p>
          )}
        </div>
      </div>
    </section>
  );
}
