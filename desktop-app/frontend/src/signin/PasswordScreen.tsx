import { useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { account } from "../shared/bridge/commands";
import { authRefusalOf } from "../shared/bridge/readers";
import type { AuthStep } from "../shared/bridge/types";
import { resolvedLanguage } from "../shared/i18n/store";
import { AlertLine, FieldCard, LinkButton, PasswordField, PrimaryButton, TitleBlock } from "./parts";
import type { CodeFlow } from "./stages";
import { useRunner } from "./useRunner";

export function PasswordScreen(props: { email: string; onStep: (step: AuthStep) => void; onCode: (email: string, flow: CodeFlow) => void }) {
  const { t, i18n } = useTranslation("auth");
  const runner = useRunner();
  const [password, setPassword] = useState("");

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (password === "") return;
    runner.run(
      () => account.passwordSignIn(props.email, password),
      props.onStep,
      (failure) => {
        if (authRefusalOf(failure)) setPassword("");
        return false;
      },
    );
  };

  const emailMeACode = () =>
    runner.run(
      () => account.emailStart(props.email, resolvedLanguage(i18n)),
      (flow) => props.onCode(props.email, flow),
    );

  return (
    <div className="flex flex-col gap-4" data-stage="password">
      <TitleBlock title={t("passwordTitle")} body={props.email} />
      <AlertLine message={runner.problem} />
      <form onSubmit={submit} className="flex flex-col gap-4" noValidate>
        <FieldCard>
          <PasswordField id="signin-password" label={t("passwordLabel")} value={password} onChange={setPassword} autoFocus autoComplete="current-password" />
        </FieldCard>
        <PrimaryButton type="submit" label={t("signIn")} busy={runner.busy} disabled={password === ""} />
      </form>
      <LinkButton label={t("forgotPassword")} onClick={emailMeACode} disabled={runner.busy} />
    </div>
  );
}
