import { useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { account } from "../shared/bridge/commands";
import type { AuthStep } from "../shared/bridge/types";
import { AlertLine, FieldCard, LegalLine, PrimaryButton, TextField, TitleBlock } from "./parts";
import { nameAccepted, type Stage } from "./stages";
import { useRunner } from "./useRunner";

type NameStage = Extract<Stage, { stage: "name" }>;

// Pressing Continue accepts the terms: there is no separate check box.
export function NameScreen({ stage, onStep }: { stage: NameStage; onStep: (step: AuthStep) => void }) {
  const { t } = useTranslation("auth");
  const runner = useRunner();
  const [name, setName] = useState(stage.suggestedName ?? "");
  const accepted = nameAccepted(name);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!accepted) return;
    runner.run(
      () =>
        stage.provider === "email"
          ? account.signUp(stage.ticket, name, null, true)
          : account.socialComplete(stage.ticket, name, true),
      onStep,
    );
  };

  return (
    <div className="flex flex-col gap-4" data-stage="name" data-provider={stage.provider}>
      <TitleBlock title={t("nameTitle")} body={t("nameBody")} />
      <AlertLine message={runner.problem} />
      <form onSubmit={submit} className="flex flex-col gap-4" noValidate>
        <FieldCard>
          <TextField id="name-input" label={t("nameLabel")} value={name} onChange={setName} autoComplete="name" autoFocus />
        </FieldCard>
        <PrimaryButton type="submit" label={t("continue")} busy={runner.busy} disabled={!accepted} />
      </form>
      <div className="flex flex-col gap-1 text-xs">
        <LegalLine lead={t("legal")} />
        <p className="text-center text-white/55">{t("nameAs", { email: stage.email })}</p>
      </div>
    </div>
  );
}
