import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { app, vpn } from "../shared/bridge/commands";
import { errorText } from "../shared/bridge/readers";
import type { SetupStatus, SetupStep } from "../shared/bridge/types";
import { SetupCard } from "./SetupCard";

export type RowStatus = "ready" | "checking" | "attention" | "none";

// The fields of the browser protection's state that the rows read.
export interface BrowserProtectionRowsState {
  supported: boolean;
  proxy: string;
  awaitingApproval: boolean;
  lastAttemptFailed: boolean;
  systemExtension: "allowed" | "approval" | "none";
  configured: boolean;
  safariExtension: boolean;
}

type Permissions = NonNullable<SetupStatus["permissions"]>;
type Expanded = "extension" | "config" | "browserProtection" | null;

export function extensionStatus(extension: SetupStep | null): RowStatus {
  if (extension === null) return "ready";
  return extension.kind === "starting" ? "checking" : "attention";
}

export function configStatus(configuration: Permissions["vpn_configuration"]): RowStatus {
  return configuration === "ready" ? "ready" : configuration === "checking" ? "checking" : configuration === "refused" ? "attention" : "none";
}

const extensionLine: Record<string, string> = {
  starting: "checking",
  approval: "extensionApproval",
  restart: "extensionRestart",
  move: "extensionMove",
  failed: "extensionFailed",
  vpn_permission: "extensionFailed",
};

export function browserProtectionRowsShown(browserProtection: BrowserProtectionRowsState | null | undefined, guideOpen: boolean): boolean {
  return !!browserProtection && browserProtection.supported && (browserProtection.proxy !== "off" || browserProtection.awaitingApproval || browserProtection.lastAttemptFailed || guideOpen);
}

// A small amber dot, spoken and titled "Needs your attention".
export function AttentionDot({ className = "" }: { className?: string }) {
  const { t } = useTranslation("system");
  return (
    <span role="img" aria-label={t("macPermissions.attention")} title={t("macPermissions.attention")} className={`inline-block size-2 rounded-full bg-amber-400 ring-2 ring-amber-400/30 ${className}`} />
  );
}

export function StatusMark({ status }: { status: RowStatus }) {
  const { t } = useTranslation("system");
  switch (status) {
    case "ready":
      return (
        <span role="img" aria-label={t("macPermissions.ready")} data-mark="ready" className="flex size-6 shrink-0 items-center justify-center rounded-full bg-green-500 text-xs font-bold text-white">
          ✓
        </span>
      );
    case "checking":
      return <span role="img" aria-label={t("macPermissions.checking")} data-mark="checking" className="size-6 shrink-0 animate-spin rounded-full border-2 border-primary-500 border-t-transparent" />;
    case "attention":
      return (
        <span role="img" aria-label={t("macPermissions.attention")} data-mark="attention" className="flex size-6 shrink-0 items-center justify-center rounded-full bg-amber-400 text-xs font-bold text-white">
          !
        </span>
      );
    default:
      return <span aria-hidden="true" data-mark="none" className="size-6 shrink-0 rounded-full border-2 border-dashed border-line" />;
  }
}

function Row({ name, need, status, line, action, children }: { name: string; need: "required" | "optional"; status: RowStatus; line: string; action?: ReactNode; children?: ReactNode }) {
  const { t } = useTranslation("system");
  return (
    <div data-setup-row={name} className="border-t border-line py-3 first:border-t-0">
      <div className="flex items-center gap-3">
        <StatusMark status={status} />
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2 text-sm font-semibold">
            {name}
            <span className={`rounded-full px-1.5 text-[10px] font-semibold uppercase ${need === "required" ? "bg-primary-500/15 text-primary-500" : "bg-line text-faint"}`}>
              {t(need === "required" ? "macPermissions.required" : "macPermissions.optional")}
            </span>
          </div>
          <div data-row-line className="text-xs text-faint">
            {line}
          </div>
        </div>
        {action}
      </div>
      {children && <div className="mt-3">{children}</div>}
    </div>
  );
}

export interface SystemSetupProps {
  permissions: SetupStatus["permissions"];
  browserProtection?: BrowserProtectionRowsState | null;
  openHome: () => void;
  // The browser protection guide, shown under its rows while expanded; `close` collapses it.
  browserProtectionGuide?: (close: () => void) => ReactNode;
}

// What this computer has to allow, one row each, with a status mark and what to do next.
export function SystemSetup({ permissions, browserProtection, openHome, browserProtectionGuide }: SystemSetupProps) {
  const { t } = useTranslation("system");
  const [expanded, setExpanded] = useState<Expanded>(null);
  const [failure, setFailure] = useState<string | null>(null);
  if (!permissions) return null;

  const flip = (row: Expanded) => setExpanded((current) => (current === row ? null : row));
  const toggle = (row: Expanded) => (
    <button type="button" data-toggle={row} className="qv-link text-sm font-semibold text-primary-500" onClick={() => flip(row)}>
      {expanded === row ? t("macPermissions.hide") : t("macPermissions.show")}
    </button>
  );
  const run = (row: Expanded, command: () => Promise<unknown>) => {
    setExpanded(row);
    setFailure(null);
    command().catch((error) => setFailure(errorText(error)));
  };
  const filled = "qv-press rounded-lg bg-primary-500 px-3 py-1.5 text-sm font-semibold text-white";
  const outlined = "qv-press rounded-lg border border-primary-500 px-3 py-1.5 text-sm font-semibold text-primary-500";

  const extension = permissions.extension;
  const extStatus = extensionStatus(extension);
  let extensionAction: ReactNode = null;
  if (extension?.kind === "approval") {
    extensionAction = (
      <button type="button" className={filled} onClick={() => run("extension", vpn.macExtensionSettings)}>
        {t("macSetup.askAgain")}
      </button>
    );
  } else if (extension && extension.kind !== "starting") {
    extensionAction = toggle("extension");
  }

  const configuration = permissions.vpn_configuration;
  const configLine = { ready: "configReady", refused: "configRefused", checking: "checking", not_added: "configNotAdded" }[configuration] ?? "configNotAdded";
  let configAction: ReactNode = null;
  if (configuration === "refused") configAction = toggle("config");
  else if (configuration === "not_added" && extStatus === "ready") {
    configAction = (
      <button type="button" className={outlined} onClick={openHome}>
        {t("macSetup.goToConnect")}
      </button>
    );
  }

  const showBrowserProtection = browserProtectionRowsShown(browserProtection, expanded === "browserProtection");
  return (
    <section aria-label={t("macPermissions.section")} data-system-setup className="rounded-2xl border border-line bg-chrome p-4">
      <h2 className="text-base font-semibold">{t("macPermissions.section")}</h2>
      <p className="mt-1 text-sm text-faint">{t("macPermissions.intro")}</p>
      <div className="mt-2">
        <Row
          name={t("macPermissions.extensionTitle")}
          need="required"
          status={extStatus}
          line={t(`macPermissions.${extension ? extensionLine[extension.kind] : "extensionReady"}`)}
          action={extensionAction}
        >
          {expanded === "extension" && extension && extension.kind !== "starting" && <SetupCard step={extension} onConnect={openHome} />}
        </Row>
        <Row name={t("macPermissions.configTitle")} need="required" status={configStatus(configuration)} line={t(`macPermissions.${configLine}`)} action={configAction}>
          {expanded === "config" && configuration === "refused" && <SetupCard step={{ kind: "vpn_permission" }} onConnect={openHome} connectLabel={t("macSetup.goToConnect")} />}
        </Row>
      </div>
      {showBrowserProtection && browserProtection && (
        <div data-browser-protection-rows className="mt-3">
          <h3 className="text-sm font-semibold">{t("macPermissions.safariHeading")}</h3>
          <p className="text-xs text-faint">{t("macPermissions.safariNote")}</p>
          <Row
            name={t("macPermissions.proxyExtensionTitle")}
            need="optional"
            status={browserProtection.systemExtension === "allowed" ? "ready" : "attention"}
            line={t(`macPermissions.${{ allowed: "proxyExtensionReady", approval: "proxyExtensionApproval", none: "proxyExtensionNone" }[browserProtection.systemExtension]}`)}
            action={
              browserProtection.systemExtension === "approval" ? (
                <button type="button" className={filled} onClick={() => run("browserProtection", app.browserProtectionOpenApproval)}>
                  {t("macSetup.askAgain")}
                </button>
              ) : browserProtection.systemExtension === "none" ? (
                toggle("browserProtection")
              ) : null
            }
          />
          {(
            [
              ["proxyConfig", browserProtection.configured],
              ["safariExtension", browserProtection.safariExtension],
            ] as const
          ).map(([row, ready]) => (
            <Row
              key={row}
              name={t(`macPermissions.${row}Title`)}
              need="optional"
              status={ready ? "ready" : "attention"}
              line={t(`macPermissions.${row}${ready ? "Ready" : "Missing"}`)}
              action={ready ? null : toggle("browserProtection")}
            />
          ))}
          {expanded === "browserProtection" && browserProtectionGuide?.(() => setExpanded(null))}
        </div>
      )}
      {failure !== null && (
        <p role="alert" className="mt-2 text-sm text-red-600 dark:text-red-400">
          {t("macSetup.actionFailed", { reason: failure })}
        </p>
      )}
    </section>
  );
}
