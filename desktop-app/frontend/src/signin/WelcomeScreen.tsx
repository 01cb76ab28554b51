import type { FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { account } from "../shared/bridge/commands";
import { resolvedLanguage } from "../shared/i18n/store";
import { AlertLine, AppleMark, FieldCard, GoogleMark, LegalLine, PrimaryButton, Spinner, TextField } from "./parts";
import { isEmailValid, type CodeFlow } from "./stages";
import { useRunner } from "./useRunner";

export interface WelcomeProps {
  email: string;
  setEmail: (email: string) => void;
  // The local error, else the account error.
  shownError: string | null;
  appleBusy: boolean;
  onGoogle: () => void;
  onApple: () => void;
  onCode: (email: string, flow: CodeFlow) => void;
}

export function WelcomeScreen(props: WelcomeProps) {
  const { t, i18n } = useTranslation(["auth", "desktop"]);
  const runner = useRunner();
  const valid = isEmailValid(props.email);
  const socialOff = runner.busy || props.appleBusy;

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!valid) return;
    const address = props.email.trim();
    runner.run(
      () => account.emailStart(address, resolvedLanguage(i18n)),
      (flow) => props.onCode(address, flow),
    );
  };

  const social = "qv-press qv-focus flex min-h-12 w-full items-center justify-center gap-2.5 rounded-xl text-[15px] font-semibold disabled:opacity-50";
  return (
    <div className="flex flex-col gap-4" data-stage="welcome">
      <AlertLine message={runner.problem ?? props.shownError} />
      <button type="button" onClick={props.onGoogle} disabled={socialOff} className={`${social} bg-[#F2F2F2] text-black`}>
        <GoogleMark />
        {t("continueWithGoogle")}
      </button>
      <button type="button" onClick={props.onApple} disabled={socialOff} className={`${social} bg-black text-white ring-1 ring-white/40`} data-apple>
        {props.appleBusy ? <Spinner size={18} className="text-white" /> : <AppleMark />}
        {t("desktop:continueWithApple")}
      </button>
      <div className="flex items-center gap-3 text-xs text-white/50">
        <span className="h-px flex-1 bg-white/15" />
        {t("or")}
        <span className="h-px flex-1 bg-white/15" />
      </div>
      <form onSubmit={submit} className="flex flex-col gap-4" noValidate>
        <FieldCard>
          <TextField
            id="signin-email"
            type="email"
            label={t("emailLabel")}
            value={props.email}
            onChange={props.setEmail}
            autoComplete="email"
            spellCheck={false}
            placeholder={t("emailPlaceholder")}
          />
        </FieldCard>
        <PrimaryButton type="submit" label={t("continue")} busy={runner.busy} disabled={!valid} />
      </form>
      <LegalLine lead={t("legal")} />
    </div>
  );
}
